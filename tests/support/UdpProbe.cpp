/*
 * Sends and receives single IPv4 datagrams through one socket, which the constructor opens and
 * tries to bind and the other methods share. A received datagram carries its sender's address and
 * port, so a test can answer it with SendTo.
 */
#include "UdpProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "HostResolve.h"

TUdpProbe::TUdpProbe(int port, const char* address) : fd_(OpenSocket(SOCK_DGRAM)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bound_ = ::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Reads the port back from the socket, since a requested port 0 leaves the choice to the kernel.
  socklen_t len = sizeof a;
  ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

std::optional<TDatagram> TUdpProbe::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Holds the largest IPv4 UDP payload, 65507 bytes, so no datagram is cut.
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Zero is no failure: an empty datagram comes back with empty data.
  if (n < 0) return std::nullopt;
  return TDatagram{std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port),
                   FormatIPv4(from.sin_addr)};
}

void TUdpProbe::SendTo(const std::string& address, int port, const std::string& data) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::sendto(fd_.Get(), data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}
