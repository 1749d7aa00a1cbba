// What the server's relay forwards for one sending user, as both sides must know it: the
// server drops what goes over, so our client paces what it sends to relay ports below it.
#pragma once

#include <cstdint>

struct TRelayLimit {
  std::int64_t datagrams_per_second;
  std::int64_t datagram_burst;
  std::int64_t bytes_per_second;
  std::int64_t byte_burst;
};

// The relay's per-sender bound (its own copy is the server's kRelayRate): 50 datagrams and
// 64 KiB a second, bursts of 200 datagrams and 256 KiB.
inline constexpr TRelayLimit kRelayForwardLimit{
    .datagrams_per_second = 50,
    .datagram_burst = 200,
    .bytes_per_second = 64 * 1024,
    .byte_burst = 256 * 1024,
};
