/*
 * Requests a receive buffer size and returns what the kernel reports afterwards, which may differ
 * from the request.
 */
#include "UdpReceiveBuffer.h"

#include <sys/socket.h>

int SetUdpReceiveBuffer(int fd, int bytes) {
  // The forced option may exceed the system's limit but needs a privilege; the plain one is
  // capped.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  int in_force = 0;
  socklen_t len = sizeof in_force;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &in_force, &len);
  return in_force;
}
