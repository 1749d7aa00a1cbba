// p2p-bench-acceptor: the bare reference of the server burst. It accepts TCP connections on a
// free loopback port, reads each connection's login frame (16-byte header, then DataSize
// bytes) and nothing more, and writes one byte to standard output per login read. Its first
// line is "port N". It runs until killed.
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "ChildProcess.h"
#include "Loopback.h"
#include "uP2PCommon.h"

namespace {

struct TConn {
  TRawHeader header{};
  std::size_t have = 0;   // bytes of the frame read so far
  std::size_t frame = 0;  // whole frame size once the header is in
  bool counted = false;
};

}  // namespace

int main() {
  RaiseFdLimit();
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int port = lfd < 0 ? 0 : BindLoopback(lfd);
  if (port == 0 || ::listen(lfd, SOMAXCONN) != 0) {
    std::perror("p2p-bench-acceptor: listen");
    return 1;
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, TConn> conns;
  epoll_event events[256];
  std::uint8_t buf[4096];
  for (;;) {
    const int n = ::epoll_wait(ep, events, 256, -1);
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == lfd) {
        for (int c; (c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      TConn& c = conns[fd];
      for (;;) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EAGAIN) break;
        if (r <= 0) {
          ::close(fd);
          conns.erase(fd);
          break;
        }
        for (ssize_t i = 0; i < r && !c.counted; ++i, ++c.have) {
          if (c.have < kHeaderSize) c.header[c.have] = buf[i];
          if (c.have + 1 == kHeaderSize) {
            const std::int32_t size = DecodeHeader(c.header).DataSize;
            c.frame = kHeaderSize + static_cast<std::size_t>(size > 0 ? size : 0);
          }
          if (c.have + 1 >= kHeaderSize && c.have + 1 == c.frame) {
            c.counted = true;
            (void)::write(1, ".", 1);
          }
        }
      }
    }
  }
}
