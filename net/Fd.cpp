/*
 * Closes a held descriptor when another replaces it, and opens IPv4 sockets that exec closes.
 */
#include "Fd.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "SocketError.h"

void TFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

TFd OpenSocket(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowLastSocketError();
  return TFd(fd);
}
