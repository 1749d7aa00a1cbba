// The load program's one epoll loop: sockets are watched with a 64-bit key that the scenario
// chooses (kind and index), and the loop calls back with it.
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

using TClock = std::chrono::steady_clock;

inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch())
      .count();
}

class TLoadLoop {
 public:
  TLoadLoop();
  ~TLoadLoop();
  TLoadLoop(const TLoadLoop&) = delete;
  TLoadLoop& operator=(const TLoadLoop&) = delete;

  bool Watch(int fd, std::uint32_t events, std::uint64_t key);
  bool Change(int fd, std::uint32_t events, std::uint64_t key);
  void Forget(int fd);
  // Waits up to timeout for events and hands each to on_event; false when epoll_wait failed.
  bool Turn(std::chrono::milliseconds timeout,
            const std::function<void(std::uint64_t key, std::uint32_t events)>& on_event);

 private:
  int fd_ = -1;
  std::vector<epoll_event> events_;
};

// A datagram socket bound to addr, non-blocking, with a receive buffer large enough for a
// full round of punches from a thousand users; -1 on failure.
int OpenBoundUdp(const sockaddr_in& addr);
// Client i's own loopback address, 127.<net>.x.y: each simulated client comes from an address
// of its own, as on a network, and uses it for TCP and UDP alike.
sockaddr_in OwnAddress(std::uint8_t net, std::size_t i);
