/*
 * Relays UDP datagrams between two loopback ports through a pair of sockets on one thread,
 * dropping some by a seeded random draw. The constructor binds the sockets and starts the thread,
 * which sleeps in poll until a datagram or the destructor's eventfd write wakes it. Callers change
 * the loss and read the counts through atomics while the loop runs, so no lock is needed.
 */
#include "LossyForwarder.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "Loopback.h"
#include "SetServer.h"

TLossyForwarder::TLossyForwarder(int a_port, int b_port, std::uint64_t seed)
    : at_a_(BoundUdpSocket(port_of_a_)),
      at_b_(BoundUdpSocket(port_of_b_)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      a_port_(a_port),
      b_port_(b_port),
      seed_(seed) {
  if (!wake_.Valid()) throw std::runtime_error("lossy forwarder: no eventfd");
  // Bursts of a window of messages must wait in the kernel, not be dropped there: only the
  // forwarder's own draw loses datagrams.
  const int size = 4 << 20;
  for (const TFd* fd : {&at_a_, &at_b_})
    ::setsockopt(fd->Get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Started only once the sockets, ports and seed are set, because Loop reads them as soon as it
  // runs.
  thread_ = std::thread([this] { Loop(); });
  if (::pthread_getcpuclockid(thread_.native_handle(), &cpu_clock_) != 0)
    cpu_clock_ = CLOCK_THREAD_CPUTIME_ID;
}

TLossyForwarder::~TLossyForwarder() {
  // The write makes wake_ readable, which ends Loop. The join must come before the members are
  // destroyed, since the thread still uses their descriptors.
  const std::uint64_t one = 1;
  (void)!::write(wake_.Get(), &one, sizeof one);
  thread_.join();
}

void TLossyForwarder::SetLoss(double loss) {
  const double scaled = loss * 18446744073709551616.0;  // 2^64
  // A loss of 0.25 gives 2^62, and a quarter of all 64-bit draws fall below that. A loss of 1
  // scales to 2^64, which does not fit the integer, so it is capped before the cast.
  threshold_ = scaled >= 18446744073709551615.0 ? UINT64_MAX
               : scaled <= 0                    ? 0
                                                : static_cast<std::uint64_t>(scaled);
  for (int d = 0; d < 2; ++d) passed_[d] = dropped_[d] = 0;
}

double TLossyForwarder::CpuSeconds() const {
  timespec t{};
  if (::clock_gettime(cpu_clock_, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void TLossyForwarder::Loop() {
  // Both directions share this generator, so a seed repeats the same drops only when the datagrams
  // are drawn for in the same order.
  std::mt19937_64 draw(seed_);
  const sockaddr_in to_a = Loopback(a_port_);
  const sockaddr_in to_b = Loopback(b_port_);
  // Direction 0: a sent to at_b_, passed on to b from at_a_; direction 1 the other way.
  struct TWay {
    int in;
    int out;
    std::uint16_t from_port;
    const sockaddr_in* to;
  };
  const TWay ways[2] = {{at_b_.Get(), at_a_.Get(), static_cast<std::uint16_t>(a_port_), &to_b},
                        {at_a_.Get(), at_b_.Get(), static_cast<std::uint16_t>(b_port_), &to_a}};
  pollfd fds[3] = {{ways[0].in, POLLIN, 0}, {ways[1].in, POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(fds, 3, -1) < 0) continue;
    // Checked before the sockets, so datagrams still queued at shutdown are abandoned.
    if (fds[2].revents) return;
    for (int d = 0; d < 2; ++d) {
      if (!fds[d].revents) continue;
      // Everything queued on the socket now, then poll again.
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(ways[d].in, buf, sizeof buf, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        // Strangers are skipped before the draw, so they neither shift the random sequence nor
        // count as dropped.
        if (ntohs(from.sin_port) != ways[d].from_port) continue;
        if (draw() < threshold_.load(std::memory_order_relaxed)) {
          ++dropped_[d];
          continue;
        }
        // Counted first: whoever has the datagram sees the count that includes it.
        ++passed_[d];
        ::sendto(ways[d].out, buf, static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(ways[d].to), sizeof *ways[d].to);
      }
    }
  }
}
