/*
 * Plays the server's end of a link test on plain sockets. The constructor binds both; Accept must
 * succeed before Read, WaitEnd or Write, which work on the accepted connection, while Receive and
 * SendTo use the UDP socket independently of it. Waits for input go through poll with a time-out.
 */
#include "LinkServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "HostResolve.h"

namespace {

sockaddr_in Endpoint(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes dotted numbers only, so a host name such as "localhost" throws here.
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return a;
}

void Bind(const TFd& fd, const sockaddr_in& a) {
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("link server cannot bind " + FormatIPv4(a.sin_addr) + ":" +
                             std::to_string(ntohs(a.sin_port)));
}

// Also true when the peer has closed or the socket has an error, so callers must still check what
// recv returns. A failed poll counts as a time-out.
bool WaitReadable(const TFd& fd, std::chrono::milliseconds timeout) {
  pollfd p{fd.Get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

TLinkServer::TLinkServer(const std::string& address, int tcp_port, int udp_port)
    : listener_(OpenSocket(SOCK_STREAM)), udp_(OpenSocket(SOCK_DGRAM)) {
  Bind(listener_, Endpoint(address, tcp_port));
  // The kernel completes up to a few connections on its own, so a client's connect can succeed
  // before Accept is called.
  if (::listen(listener_.Get(), 4) != 0) throw std::runtime_error("link server cannot listen");
  Bind(udp_, Endpoint(address, udp_port));
}

bool TLinkServer::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(listener_, timeout)) return false;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  client_ = TFd(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
  client_address_ = client_.Valid() ? FormatIPv4(from.sin_addr) : std::string();
  return client_.Valid();
}

// TCP may deliver the bytes in pieces, hence the loop. The time-out starts again for each piece,
// so the whole call can take longer than it. Asking for at most n - out.size() leaves later bytes
// for the next Read.
std::string TLinkServer::Read(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  while (out.size() < n && WaitReadable(client_, timeout)) {
    const ssize_t got = ::recv(client_.Get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// recv gives 0 only at an orderly end; a reset gives -1 and so false. A byte that is waiting is
// consumed and also gives false.
bool TLinkServer::WaitEnd(std::chrono::milliseconds timeout) {
  char c;
  return WaitReadable(client_, timeout) && ::recv(client_.Get(), &c, 1, 0) == 0;
}

void TLinkServer::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. send may take only part, so done tracks the rest.
    const ssize_t n = ::send(client_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("link server cannot write");
    done += static_cast<std::size_t>(n);
  }
}

std::optional<TLinkDatagram> TLinkServer::Receive(std::chrono::milliseconds timeout) {
  if (!WaitReadable(udp_, timeout)) return std::nullopt;
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(udp_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Zero is a valid length here, unlike on a stream: an empty datagram is returned with empty
  // data.
  if (n < 0) return std::nullopt;
  return TLinkDatagram{std::string(buf, static_cast<std::size_t>(n)), FormatIPv4(from.sin_addr),
                       ntohs(from.sin_port)};
}

void TLinkServer::SendTo(const std::string& address, int port, const std::string& data) {
  const sockaddr_in to = Endpoint(address, port);
  if (::sendto(udp_.Get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("link server cannot send");
}
