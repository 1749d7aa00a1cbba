# Man pages are installed compressed with gzip -9n, as Debian wants: -n keeps the name and the
# time out of the file, so the same page always gives the same package.
find_program(P2P_GZIP gzip REQUIRED)

# Installs docs/man/PAGE (e.g. p2p-client.1) into the man section its suffix names, as COMPONENT.
function(p2p_install_man page component)
  set(source "${PROJECT_SOURCE_DIR}/docs/man/${page}")
  set(packed "${CMAKE_CURRENT_BINARY_DIR}/${page}.gz")
  add_custom_command(OUTPUT "${packed}"
                     COMMAND "${P2P_GZIP}" -9n -c "${source}" > "${packed}"
                     DEPENDS "${source}" VERBATIM)
  add_custom_target(man-${page} ALL DEPENDS "${packed}")
  string(REGEX MATCH "[0-9]$" section "${page}")
  install(FILES "${packed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}"
          COMPONENT ${component})
endfunction()
