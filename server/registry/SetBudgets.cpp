/*
 * Meters set bytes per connection by keeping one time point, the moment its balance is zero,
 * instead of a running count. TrySpend pushes that moment later or queues the connection; TakeDue
 * releases the queue by time and leaves the paying to a new TrySpend.
 */
#include "SetBudgets.h"

#include <algorithm>

TSetBudgets::TSetBudgets(std::int64_t bytes_per_second, std::int64_t burst)
    : bytes_per_second_(std::max<std::int64_t>(bytes_per_second, 1)),
      burst_time_(TimeFor(std::max<std::int64_t>(burst, 0))) {}

std::chrono::nanoseconds TSetBudgets::TimeFor(std::int64_t bytes) const {
  // Multiplied before dividing to keep fractions: 27,000 bytes at 12,000 per second give 2.25 s.
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  return std::chrono::nanoseconds((bytes * kNsPerSecond + bytes_per_second_ - 1) /
                                  bytes_per_second_);
}

bool TSetBudgets::TrySpend(TConnId conn, std::size_t bytes, TTime now) {
  const TTime full = now - burst_time_;
  const auto it = balances_.try_emplace(conn, TBalance{full}).first;
  TBalance& b = it->second;
  if (now < b.zero_at) {
    if (!b.waiting) waiting_.emplace(b.zero_at, conn);
    b.waiting = true;
    return false;
  }
  // Erased under the old zero_at, before it moves.
  if (b.waiting) waiting_.erase({b.zero_at, conn});
  b.waiting = false;
  // A balance never holds more than the burst, however long the connection was quiet.
  b.zero_at = std::max(b.zero_at, full) + TimeFor(static_cast<std::int64_t>(bytes));
  return true;
}

std::vector<TConnId> TSetBudgets::TakeDue(TTime now) {
  std::vector<TConnId> due;
  while (!waiting_.empty() && waiting_.begin()->first <= now) {
    const TConnId conn = waiting_.begin()->second;
    waiting_.erase(waiting_.begin());
    if (const auto it = balances_.find(conn); it != balances_.end()) it->second.waiting = false;
    due.push_back(conn);
  }
  return due;
}

std::optional<TTime> TSetBudgets::NextDue() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.begin()->first;
}

void TSetBudgets::Forget(TConnId conn) {
  const auto it = balances_.find(conn);
  if (it == balances_.end()) return;
  if (it->second.waiting) waiting_.erase({it->second.zero_at, conn});
  balances_.erase(it);
}
