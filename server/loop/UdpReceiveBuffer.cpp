/*
 * Sizes a socket's receive buffer and reads the result back, since a successful setsockopt does
 * not tell what was granted.
 */
#include "UdpReceiveBuffer.h"

#include <sys/socket.h>

int SetUdpReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  return UdpReceiveBufferSize(fd);
}

int UdpReceiveBufferSize(int fd) {
  // Stays 0 when getsockopt fails.
  int size = 0;
  socklen_t len = sizeof size;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
  return size;
}
