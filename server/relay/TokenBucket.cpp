#include "TokenBucket.h"

#include <algorithm>

namespace {

constexpr std::int64_t kScale = 1'000'000'000;  // tokens are counted in 10^-9 units

// Tokens (scaled) gained in ns nanoseconds at rate per second, never above the burst: the
// elapsed time is capped first so that a long idle time cannot overflow.
std::int64_t Refilled(std::int64_t have, std::int64_t ns, std::int64_t rate, std::int64_t burst) {
  const std::int64_t full = burst * kScale;
  if (rate <= 0) return have;
  const std::int64_t ns_to_full = (full - have + rate - 1) / rate;
  if (ns >= ns_to_full) return full;
  return have + ns * rate;
}

}  // namespace

TTokenBucket::TTokenBucket(const TRate& rate, TClock::time_point now)
    : rate_(rate),
      last_(now),
      datagrams_(rate.datagram_burst * kScale),
      bytes_(rate.byte_burst * kScale) {}

void TTokenBucket::Refill(TClock::time_point now) {
  if (now <= last_) return;
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
  last_ = now;
  datagrams_ = Refilled(datagrams_, ns, rate_.datagrams_per_second, rate_.datagram_burst);
  bytes_ = Refilled(bytes_, ns, rate_.bytes_per_second, rate_.byte_burst);
}

bool TTokenBucket::Take(std::int64_t bytes, TClock::time_point now) {
  Refill(now);
  const std::int64_t need_bytes = std::max<std::int64_t>(bytes, 0) * kScale;
  if (datagrams_ < kScale || bytes_ < need_bytes) return false;
  datagrams_ -= kScale;
  bytes_ -= need_bytes;
  return true;
}
