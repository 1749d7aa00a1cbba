/*
 * Ends, writes and reads one shared socket; interrupted calls are repeated, other failures throw.
 */
#include "TcpConnection.h"

#include <sys/socket.h>

#include <cerrno>

#include "SocketError.h"

bool TTcpConnection::Close() {
  // The exchange yields true to a single caller, so of two threads closing at once one gets false.
  if (!open_.exchange(false)) return false;
  ::shutdown(fd_.Get(), SHUT_RDWR);  // errors are of no use here: the connection is over anyway
  return true;
}

void TTcpConnection::WriteAll(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a broken connection return EPIPE rather than raise SIGPIPE, which would
    // by default end the process.
    const ssize_t n = ::send(fd_.Get(), p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowLastSocketError();
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::size_t TTcpConnection::Receive(void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_.Get(), data, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) ThrowLastSocketError();
  }
}
