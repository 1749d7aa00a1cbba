#include "RelayPacer.h"

#include <algorithm>

namespace {
constexpr std::int64_t kScale = 1'000'000'000;
}  // namespace

TRelayPacer::TRelayPacer(TIsRelay is_relay, const TRelayLimit& pace)
    : is_relay_(std::move(is_relay)), pace_(pace) {}

void TRelayPacer::Refill(TTime now) {
  if (!started_) {
    started_ = true;
    last_ = now;
    datagrams_ = pace_.datagram_burst * kScale;
    bytes_ = pace_.byte_burst * kScale;
    return;
  }
  if (now <= last_) return;
  // A long quiet spell fills the buckets; the cap keeps the product from overflowing.
  const std::int64_t ns = std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count(), 3600 * kScale);
  last_ = now;
  datagrams_ =
      std::min(datagrams_ + ns * pace_.datagrams_per_second, pace_.datagram_burst * kScale);
  bytes_ = std::min(bytes_ + ns * pace_.bytes_per_second, pace_.byte_burst * kScale);
}

bool TRelayPacer::Take(const TUdpEndpoint& to, std::size_t bytes, TTime now) {
  if (!is_relay_ || !is_relay_(to)) return true;
  if (paused_) return false;
  Refill(now);
  const auto cost = static_cast<std::int64_t>(bytes) * kScale;
  if (datagrams_ < kScale || bytes_ < cost) return false;
  datagrams_ -= kScale;
  bytes_ -= cost;
  return true;
}

void TRelayPacer::Charge(const TUdpEndpoint& to, std::size_t bytes, TTime now) {
  if (!is_relay_ || !is_relay_(to)) return;
  Refill(now);
  // A debt of at most one burst: paced sends wait for it, but never for longer than that.
  datagrams_ = std::max(datagrams_ - kScale, -pace_.datagram_burst * kScale);
  bytes_ = std::max(bytes_ - static_cast<std::int64_t>(bytes) * kScale, -pace_.byte_burst * kScale);
}
