/*
 * Builds a connected pair of TCP sockets through a temporary listener, and writes whole buffers to
 * a socket.
 */
#include "TcpPair.h"

#include <sys/socket.h>

#include <stdexcept>

#include "Loopback.h"

TTcpPair::TTcpPair() {
  TFd listener = OpenSocket(SOCK_STREAM);
  const int port = BindLoopback(listener.Get());
  if (port == 0 || ::listen(listener.Get(), 1) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  client = OpenSocket(SOCK_STREAM);
  const sockaddr_in a = Loopback(port);
  // The kernel completes the handshake into the listener's backlog, so a blocking connect returns
  // before accept is called and one thread can do both.
  if (::connect(client.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect on 127.0.0.1");
  server = TFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server.Valid()) throw std::runtime_error("cannot accept on 127.0.0.1");
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}
