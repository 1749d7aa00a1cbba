// A lossy path between two UDP endpoints on loopback, for streams under loss: each endpoint
// lists the other at one of the forwarder's two sockets, and every datagram is passed on from
// the other socket, so each side sees its peer's datagrams come from where it lists the peer.
// Each datagram, either way (messages and acknowledgements alike), is dropped with the loss
// probability, drawn from a seeded generator so that a run can be repeated. One thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>

#include "Fd.h"

class TLossyForwarder {
 public:
  // Datagrams from a's port go to b's port and back; nothing else is passed on.
  TLossyForwarder(int a_port, int b_port, std::uint64_t seed);
  ~TLossyForwarder();
  TLossyForwarder(const TLossyForwarder&) = delete;
  TLossyForwarder& operator=(const TLossyForwarder&) = delete;

  // Where b lists a, and where a lists b.
  int PortOfA() const { return port_of_a_; }
  int PortOfB() const { return port_of_b_; }
  // From now on drops with probability loss (0 until called); the counts start again.
  void SetLoss(double loss);

  // Per direction: from a to b, and from b to a.
  struct TCounts {
    std::uint64_t passed = 0;
    std::uint64_t dropped = 0;
  };
  TCounts AToB() const { return {passed_[0].load(), dropped_[0].load()}; }
  TCounts BToA() const { return {passed_[1].load(), dropped_[1].load()}; }
  // The forwarding thread's CPU time so far: what a benchmark takes off its process's.
  double CpuSeconds() const;

 private:
  void Loop();

  // Before the sockets: their construction sets them.
  int port_of_a_ = 0;
  int port_of_b_ = 0;
  // a's place in b's list: what b sends here goes on to a from at_b_, and the other way round.
  TFd at_a_;
  TFd at_b_;
  TFd wake_;
  int a_port_;
  int b_port_;
  std::uint64_t seed_;
  // A datagram is dropped when a 64-bit draw is below this: loss × 2^64, saturated.
  std::atomic<std::uint64_t> threshold_{0};
  std::atomic<std::uint64_t> passed_[2]{};
  std::atomic<std::uint64_t> dropped_[2]{};
  clockid_t cpu_clock_{};
  std::thread thread_;
};
