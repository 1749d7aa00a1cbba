/*
 * Builds IPv4 loopback addresses in network byte order and binds sockets to a port of the kernel's
 * choice, which getsockname reveals after the bind.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int BindLoopback(int fd) {
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}
