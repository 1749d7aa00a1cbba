# What Debian wants in /usr/share/doc/<package> of each binary package: a machine-readable
# copyright file and a changelog, compressed with gzip -9n (no name or time in it, so that the
# same commit always gives the same package). The packages are native (no Debian revision), so
# the changelog is changelog.gz; its one entry is the version built, dated by its commit
# (P2P_CHANGELOG_DATE).
find_program(P2P_GZIP gzip REQUIRED)

# Installs the copyright file and the changelog of PACKAGE as part of COMPONENT.
function(p2p_install_debian_docs package component)
  set(dir "${PROJECT_BINARY_DIR}/debian-docs/${package}")
  configure_file("${PROJECT_SOURCE_DIR}/dist/debian/copyright.in" "${dir}/copyright" @ONLY)
  file(WRITE "${dir}/changelog"
       "${package} (${P2P_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
       "  * Built from the project's sources at this version.\n\n"
       " -- ${P2P_MAINTAINER}  ${P2P_CHANGELOG_DATE}\n")
  execute_process(COMMAND "${P2P_GZIP}" -9n -c "${dir}/changelog"
                  OUTPUT_FILE "${dir}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${dir}/copyright" "${dir}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component})
endfunction()
