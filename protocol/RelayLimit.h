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

// The relay forwards what one user sends to others within this bound per sending user, so the
// server cannot be used to flood anyone. A busy sender's legitimate bursts are its first
// punches to everyone listed plus a send-to-all: two datagrams per listed user; 200 covers a
// hundred users (repeated punches are absorbed, not charged). The steady rate is far above
// typing yet small for any link: 50 datagrams and 64 KiB per second (half a megabit), with
// 256 KiB of burst (32 datagrams of the largest size). The server enforces it (kRelayRate); our
// client paces what it sends through the relay below it.
inline constexpr TRelayLimit kRelayForwardLimit{
    .datagrams_per_second = 50,
    .datagram_burst = 200,
    .bytes_per_second = 64 * 1024,
    .byte_burst = 256 * 1024,
};
