/*
 * Plays the server end of a client's login over TCP: it listens, accepts a client, reads its login
 * frame without looking at the content, then writes framed payloads back. AcceptLogin has to
 * succeed before SendFrame, which writes to the socket accepted there. Free helpers build a user
 * list payload and bind UDP sockets.
 */
#include "SetServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "Loopback.h"
#include "uP2PCommon.h"

namespace {

// The timeout applies to each wait, not to the whole read, so bytes that trickle in can take
// longer in total. Zero bytes succeed at once; a time-out, an error or a closed connection gives
// false.
bool ReadExactly(int fd, void* p, std::size_t n, int timeout_ms) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

TSetServer::TSetServer(const char* host) : listener_(OpenSocket(SOCK_STREAM)) {
  // Port 0 lets the kernel choose a free one; getsockname then writes the chosen port back into a.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
      ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::listen(listener_.Get(), 4) != 0)
    throw std::runtime_error(std::string("set server: cannot listen on ") + host);
  port_ = ntohs(a.sin_port);
}

bool TSetServer::AcceptLogin(std::chrono::milliseconds timeout) {
  pollfd pf{listener_.Get(), POLLIN, 0};
  if (::poll(&pf, 1, static_cast<int>(timeout.count())) <= 0) return false;
  client_ = TFd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client_.Valid()) return false;
  TRawHeader raw;
  if (!ReadExactly(client_.Get(), raw.data(), raw.size(), static_cast<int>(timeout.count())))
    return false;
  // A zero or negative size leaves the payload empty, and the read below then succeeds without
  // waiting.
  const std::int32_t size = DecodeHeader(raw).DataSize;
  std::string payload(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  return ReadExactly(client_.Get(), payload.data(), payload.size(),
                     static_cast<int>(timeout.count()));
}

void TSetServer::SendFrame(std::uint8_t cmd, const std::string& payload) {
  TPacketHeader h;
  h.Cmd = cmd;
  h.DataSize = static_cast<std::int32_t>(payload.size());
  const TRawHeader raw = EncodeHeader(h);
  std::string frame(raw.begin(), raw.end());
  frame += payload;
  std::size_t off = 0;
  while (off < frame.size()) {
    // send may take only part of the frame, so off marks where to resume. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE.
    const ssize_t n = ::send(client_.Get(), frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("set server: write failed");
    off += static_cast<std::size_t>(n);
  }
}

std::string BuildSet(std::size_t count, const std::string& host, int port,
                     const std::string& prefix) {
  // A count of 2 with port 5000 gives user0, host, 5000, user1, host, 5000, each on its own line.
  std::string out;
  const std::string tail = "\r\n" + host + "\r\n" + std::to_string(port) + "\r\n";
  out.reserve(count * (prefix.size() + 8 + tail.size()));
  for (std::size_t k = 0; k < count; ++k) out += prefix + std::to_string(k) + tail;
  return out;
}

TFd BoundUdpSocket(int& port) {
  TFd fd = OpenSocket(SOCK_DGRAM);
  port = BindLoopback(fd.Get());
  if (port == 0) throw std::runtime_error("cannot bind a UDP socket on 127.0.0.1");
  return fd;
}
