#include "LoadLoop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A round of punches from 1,000 users is 1,000 small datagrams of about 1 KiB of kernel
// memory each; the default receive buffer (208 KiB) would drop most of them in the load
// program rather than show what the server does.
constexpr int kClientReceiveBuffer = 4 * 1024 * 1024;
constexpr std::size_t kEventsPerTurn = 1024;

}  // namespace

TLoadLoop::TLoadLoop() : fd_(::epoll_create1(EPOLL_CLOEXEC)), events_(kEventsPerTurn) {}

TLoadLoop::~TLoadLoop() {
  if (fd_ >= 0) ::close(fd_);
}

bool TLoadLoop::Watch(int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool TLoadLoop::Change(int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  return ::epoll_ctl(fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void TLoadLoop::Forget(int fd) {
  ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr);
}

bool TLoadLoop::Turn(std::chrono::milliseconds timeout,
                     const std::function<void(std::uint64_t, std::uint32_t)>& on_event) {
  if (fd_ < 0) return false;
  const int n = ::epoll_wait(fd_, events_.data(), static_cast<int>(events_.size()),
                             static_cast<int>(timeout.count()));
  if (n < 0) return errno == EINTR;
  for (int i = 0; i < n; ++i)
    on_event(events_[static_cast<std::size_t>(i)].data.u64,
             events_[static_cast<std::size_t>(i)].events);
  return true;
}

int OpenBoundUdp(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As root the buffer may exceed rmem_max; otherwise the kernel caps the plain request.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kClientReceiveBuffer,
                   sizeof kClientReceiveBuffer) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kClientReceiveBuffer, sizeof kClientReceiveBuffer);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in OwnAddress(std::uint8_t net, std::size_t i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr =
      htonl((127u << 24) | std::uint32_t{net} << 16 | static_cast<std::uint32_t>(i / 250) << 8 |
            static_cast<std::uint32_t>(i % 250 + 1));
  return a;
}
