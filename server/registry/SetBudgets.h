// How many bytes of sets each connection may be sent. The pacer (SetPacer.h) bounds how often
// the set changes for everyone, but one user who logs in and leaves over and over changes it
// every interval, and each change costs every listed user a whole set: at 1,000 users that is
// 27 kB to each of them per change, for a few hundred bytes from the churning user. Each
// connection has a byte balance that refills at a fixed rate up to a burst; a set goes out when
// the balance is not negative and then costs its size, so a set larger than the burst still
// goes (the balance runs into debt) and a connection's first set always goes at once. A set
// that finds the balance negative waits until the balance is back to zero; the caller keeps
// only the newest waiting set, so what the user gets late is always the current list.
//
// Over any span of T seconds a connection is sent at most burst + rate * T bytes of sets plus
// the last set's size, and a set waits at most the previous set's size / rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Registry.h"

// Below what a user on a slow link reads (20 kB/s), so that sets alone never make a reader of
// that speed fall behind and be dropped as a slow reader, and a quarter below 16 kB/s, the most
// others coming and going should cost a user. A list of 1,000 users (27 kB) then waits at most
// 2.3 s after the set interval; a quiet list is never held back.
inline constexpr std::int64_t kSetBytesPerSecond = 12'000;
// One set of 1,000 users (27 kB) and a little more: a user who logs in gets the first set and
// the one after it at once on a server of that size, and two or three sets back to back on a
// server of a few hundred users, as when one user joins (listed) and another leaves.
inline constexpr std::int64_t kSetByteBurst = 32'000;

class TSetBudgets {
 public:
  TSetBudgets(std::int64_t bytes_per_second = kSetBytesPerSecond,
              std::int64_t burst = kSetByteBurst);

  // A set of bytes may go to conn at now: true, and it is paid for; a connection not seen
  // before has the full burst. Else false: conn waits, and TakeDue names it once its balance
  // is back to zero.
  bool TrySpend(TConnId conn, std::size_t bytes, TTime now);
  // The waiting connections whose balance is back to zero at now; they no longer wait (call
  // TrySpend for their set).
  std::vector<TConnId> TakeDue(TTime now);
  // When the first waiting connection may send again; nothing when none waits.
  std::optional<TTime> NextDue() const;
  // The connection closed: its balance and its wait go.
  void Forget(TConnId conn);

 private:
  // The time the balance takes to grow by bytes, rounded up so the rate is never exceeded.
  std::chrono::nanoseconds TimeFor(std::int64_t bytes) const;

  struct TBalance {
    // When the balance is (or was) zero: the balance at now is rate * (now - zero_at), at most
    // the burst. One time point holds both the balance and when a waiting set may go.
    TTime zero_at;
    bool waiting = false;
  };
  std::int64_t bytes_per_second_;
  std::chrono::nanoseconds burst_time_;  // the time the burst takes to refill
  std::unordered_map<TConnId, TBalance> balances_;
  std::set<std::pair<TTime, TConnId>> waiting_;  // by zero_at
};
