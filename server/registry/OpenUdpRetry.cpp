/*
 * Schedules the resends in two structures that change together: states_ by connection, by_due_ by
 * time. Each entry in by_due_ has its state.
 */
#include "OpenUdpRetry.h"

void TOpenUdpRetry::Start(TConnId conn, TTime now) {
  // Drops an earlier schedule, since emplace would keep the old state.
  Forget(conn);
  const TState s{now + first_delay_, first_delay_, 0};
  states_.emplace(conn, s);
  by_due_.emplace(s.due, conn);
}

void TOpenUdpRetry::Forget(TConnId conn) {
  const auto it = states_.find(conn);
  if (it == states_.end()) return;
  by_due_.erase({it->second.due, conn});
  states_.erase(it);
}

std::vector<TConnId> TOpenUdpRetry::TakeDue(TTime now) {
  std::vector<TConnId> due;
  while (!by_due_.empty() && by_due_.begin()->first <= now) {
    const TConnId conn = by_due_.begin()->second;
    by_due_.erase(by_due_.begin());
    due.push_back(conn);
    TState& s = states_.at(conn);
    // With a first delay of 2 s, resends fall at 2, 6 and 14 s; the third removes the state.
    if (++s.resends == kOpenUdpResends) {
      states_.erase(conn);
      continue;
    }
    s.delay *= 2;
    s.due = now + s.delay;
    by_due_.emplace(s.due, conn);
  }
  return due;
}

std::optional<TTime> TOpenUdpRetry::NextDue() const {
  if (by_due_.empty()) return std::nullopt;
  return by_due_.begin()->first;
}
