#include "ServerSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "Log.h"
#include "SocketError.h"
#include "Wire.h"

namespace {

// Binds fd to address:port and returns the bound port.
int BindTo(int fd, in_addr address, int port, const char* what) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    throw EP2PError(std::string("cannot bind ") + what + " " +
                    EndpointText(address.s_addr, static_cast<std::uint16_t>(port)) + ": " +
                    ErrnoText(err));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

}  // namespace

in_addr ParseBindAddress(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
    throw EP2PError("not a dotted IPv4 address: '" + text + "'");
  return a;
}

TFd OpenTcpListener(in_addr address, int port, int& bound_port) {
  TFd fd = OpenSocket(SOCK_STREAM | SOCK_NONBLOCK);
  const int one = 1;
  // A restarted server must not wait for the old connections' TIME_WAIT to end.
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bound_port = BindTo(fd.Get(), address, port, "TCP");
  if (::listen(fd.Get(), kListenBacklog) != 0) ThrowLastSocketError();
  return fd;
}

int ListenBacklogInForce() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int cap = 0;
  if (!(in >> cap) || cap <= 0) return kListenBacklog;  // unknown: assume it is granted
  return std::min(cap, kListenBacklog);
}

TFd OpenUdpSocket(in_addr address, int port, int& bound_port) {
  TFd fd = OpenSocket(SOCK_DGRAM | SOCK_NONBLOCK);
  bound_port = BindTo(fd.Get(), address, port, "UDP");
  return fd;
}

void SetConnectionOptions(int fd, std::chrono::milliseconds user_timeout) {
  const int on = 1, idle_s = kKeepaliveIdleSeconds, interval_s = kKeepaliveIntervalSeconds,
            probes = kKeepaliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Keepalive does not probe while sent data waits for an acknowledgement; this ends such a
  // connection too (and, with keepalive, one whose probes go unanswered for as long).
  const auto user_timeout_ms = static_cast<unsigned>(user_timeout.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  // Sets are small and every client should get them at once: peers punch each other as soon as
  // they have them, so a set held back behind a delayed ACK makes early punches miss.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TFd OpenSpareFd() {
  return TFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}
