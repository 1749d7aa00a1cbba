// A cap on how many datagrams go out in any stretch of time: pure bookkeeping on a clock given
// by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

class TSendBudget {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // At most `limit` sends within any `period`. The count slides with the clock rather than
  // restarting at fixed marks, so any two periods in a row carry at most twice the limit.
  TSendBudget(std::size_t limit, std::chrono::steady_clock::duration period)
      : limit_(limit), period_(period) {}

  // True, and counted as a send at `now`, when one more fits; false when the budget is spent.
  bool Take(TTime now);
  // Sends that would still fit at `now`.
  std::size_t Left(TTime now);

 private:
  void Forget(TTime now);

  std::size_t limit_;
  std::chrono::steady_clock::duration period_;
  std::deque<TTime> sent_;  // the times of the sends within the last period, oldest first
};
