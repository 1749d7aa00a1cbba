// When the connection-info set goes out. Every set goes to every listed user, so a burst of N
// logins sending one set per change would cost N sets of up to N entries to each of N users.
// The first change after a quiet interval goes out at once (leading edge: a lone login is
// listed without delay); changes that follow within the interval wait for its end and go out
// together, so a burst costs about one set per interval to each user.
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

  // The set has changed since the last one sent.
  void Changed() { waiting_ = true; }
  // A set is waiting and may go out at now; the caller sends it, then calls Sent(now).
  bool Due(TTime now) const;
  void Sent(TTime now);
  // When the waiting set may go out; nothing when no set waits.
  std::optional<TTime> NextDue() const;

 private:
  std::chrono::milliseconds interval_;
  bool waiting_ = false;
  std::optional<TTime> last_sent_;
};
