// Keeps what the client sends to relay ports within what the relay forwards for one sender, so
// that a backlog (resends after a pause) is spread out instead of dropped at the relay. Sends
// elsewhere pass untouched. Pure bookkeeping on the caller's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "DatagramSocket.h"
#include "RelayLimit.h"

// Our pace through the relay: four fifths of its rate and three quarters of its bursts, which
// leaves room for sends that are not paced (the user's plain messages, keepalives) and for a
// clock that runs a little apart from the server's.
inline constexpr TRelayLimit kRelayPace{
    .datagrams_per_second = 40,
    .datagram_burst = 150,
    .bytes_per_second = 48 * 1024,
    .byte_burst = 192 * 1024,
};
static_assert(kRelayPace.datagrams_per_second < kRelayForwardLimit.datagrams_per_second &&
              kRelayPace.datagram_burst < kRelayForwardLimit.datagram_burst &&
              kRelayPace.bytes_per_second < kRelayForwardLimit.bytes_per_second &&
              kRelayPace.byte_burst < kRelayForwardLimit.byte_burst);

class TRelayPacer {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  // Whether an endpoint is a relay port of our server.
  using TIsRelay = std::function<bool(const TUdpEndpoint& to)>;

  explicit TRelayPacer(TIsRelay is_relay, const TRelayLimit& pace = kRelayPace);

  // True when the datagram may go now, and it is counted; false when it must wait (the relay
  // would drop it, or the server is lost and the relay with it). Always true off the relay.
  bool Take(const TUdpEndpoint& to, std::size_t bytes, TTime now);
  // A send that goes anyway (a keepalive, the user's plain message): counted, so paced sends
  // leave it room.
  void Charge(const TUdpEndpoint& to, std::size_t bytes, TTime now);
  // While the server is lost its relay forwards nothing: paced sends wait.
  void SetPaused(bool paused) { paused_ = paused; }

 private:
  void Refill(TTime now);

  TIsRelay is_relay_;
  TRelayLimit pace_;
  bool paused_ = false;
  bool started_ = false;
  TTime last_{};
  // Tokens times 10^9, so a refill of any number of nanoseconds is exact.
  std::int64_t datagrams_ = 0;
  std::int64_t bytes_ = 0;
};
