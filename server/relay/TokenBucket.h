// A token bucket counting datagrams and bytes at once: a datagram passes when both buckets
// hold enough; then both pay. Integer arithmetic in nanoseconds, so the bound is exact.
#pragma once

#include <chrono>
#include <cstdint>

#include "RelayLimit.h"

using TRate = TRelayLimit;

class TTokenBucket {
 public:
  using TClock = std::chrono::steady_clock;

  // Starts full at now.
  TTokenBucket(const TRate& rate, TClock::time_point now);

  // True, and the datagram is paid for, when it fits; false leaves the bucket as it was.
  bool Take(std::int64_t bytes, TClock::time_point now);

 private:
  void Refill(TClock::time_point now);

  TRate rate_;
  TClock::time_point last_;
  // Tokens times 10^9, so that a refill of any number of nanoseconds is exact.
  std::int64_t datagrams_;
  std::int64_t bytes_;
};
