# Two Debian packages from one build: p2p-client (the window) and p2p-rendezvous (the server and
# its service). `cpack --preset release` writes them into build/release/packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME p2p)
set(CPACK_PACKAGE_VENDOR "P2P Client developers")
set(CPACK_PACKAGE_VERSION "${P2P_PACKAGE_VERSION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${P2P_PROJECT_URL}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${P2P_PACKAGE_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${P2P_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries each program links, found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts get 0755 and the conffiles list 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME p2p-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# Qt's X11 platform plugin (xcb) ships in libqt6gui6, which dpkg-shlibdeps lists since the
# client links it. The face the window's layout is measured in (Tahoma, from the Wine fonts) is
# loaded at run time and no library names it.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "fonts-wine")
# Emoji in a message are drawn in colour only with a colour emoji face; without one they show
# as boxes, and the chat still works.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "chat client that talks straight to other users across NAT routers
P2P Client is a desktop chat program with one window. It logs in to a
rendezvous server with a user id, receives the list of users with their
public endpoints, opens a path through the routers to each, and sends text
messages straight to one of them or to all of them over UDP.
.
Between two P2P Clients on a server that offers it, chat is private: each
message is sealed end to end with keys the server passes on but cannot use,
and a safety code lets both users check that nobody in between swapped the
keys. Messages to such a user are resent until they arrive, or reported as
not delivered.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME p2p-rendezvous)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_DESCRIPTION "rendezvous server for the P2P chat client
Clients log in over TCP and register their UDP endpoint; the server tells
every client where the others can be reached and, where two routers keep
their users apart, relays their datagrams. It passes on the keys of private
chat without being able to read it.
.
Runs as the systemd service p2p-rendezvous, configured in
/etc/default/p2p-rendezvous.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/server/debian/conffiles"
    "${PROJECT_SOURCE_DIR}/server/dist/debian/postinst"
    "${PROJECT_SOURCE_DIR}/server/dist/debian/prerm"
    "${PROJECT_SOURCE_DIR}/server/dist/debian/postrm")

include(CPack)
