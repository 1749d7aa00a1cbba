// When the connection-info set goes out. Every set goes to every listed user, so a burst of N
// logins sending one set per change would cost N sets of up to N entries to each of N users.
// The first change after a quiet interval goes out at once (leading edge: a lone login is
// listed without delay); changes that follow within the interval wait for its end and go out
// together, so a burst costs about one set per interval to each user. A burst's first set
// waits too: while users who logged in have not registered yet, the set waits for them, at
// most one interval from the first change, so that the first users of a burst do not get a
// partial set and then the full one.
#pragma once

#include <chrono>
#include <optional>

// Short enough that a user who logs in is listed by the others before anyone could notice a
// delay, and long enough to fold the registrations of a burst of logins (which arrive over
// tens to hundreds of milliseconds) into a handful of sets.
inline constexpr std::chrono::milliseconds kSetInterval{150};

class TSetPacer {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  explicit TSetPacer(std::chrono::milliseconds interval = kSetInterval) : interval_(interval) {}

  // The set has changed at now since the last one sent.
  void Changed(TTime now);
  // A set is waiting and may go out at now; the caller sends it, then calls Sent(now).
  // awaiting: some users were told to register and have not yet.
  bool Due(TTime now, bool awaiting) const;
  void Sent(TTime now);
  // When the waiting set may go out; nothing when no set waits.
  std::optional<TTime> NextDue(bool awaiting) const;

 private:
  std::chrono::milliseconds interval_;
  bool waiting_ = false;
  TTime first_change_{};  // of the waiting set
  std::optional<TTime> last_sent_;
};
