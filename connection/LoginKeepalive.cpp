/*
 * Applies the keepalive settings one socket option at a time; the first one refused throws, and
 * the options after it stay unset.
 */
#include "LoginKeepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "SocketError.h"

namespace {

void SetIntOption(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) ThrowLastSocketError();
}

}  // namespace

void SetTcpKeepalive(int fd, const TTcpKeepalive& keepalive) {
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepalive.idle.count()));
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepalive.interval.count()));
  SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, keepalive.probes);
  // This option counts in milliseconds, the idle and interval options in seconds: 25 s goes in as
  // 25000.
  SetIntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(keepalive.user_timeout.count()));
}
