// Which logged-in connections are to be sent command 16 again because their registration has
// not arrived, and when. Pure: the server checks whether the user registered meanwhile.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "Registry.h"

// Resends after the first delay, then twice and four times as long (2 s, 4 s, 8 s by
// default): three datagrams lost in a row over 14 s means a path that does not carry them, and
// the client's own re-registration covers the rest.
inline constexpr int kOpenUdpResends = 3;

class TOpenUdpRetry {
 public:
  explicit TOpenUdpRetry(std::chrono::milliseconds first_delay) : first_delay_(first_delay) {}

  // Command 16 was sent to conn at now for the first time.
  void Start(TConnId conn, TTime now);
  void Forget(TConnId conn);
  // The connections due for a resend by now; each is rescheduled after twice its last delay,
  // or forgotten after its last resend.
  std::vector<TConnId> TakeDue(TTime now);
  std::optional<TTime> NextDue() const;

 private:
  struct TState {
    TTime due;
    std::chrono::milliseconds delay;
    int resends = 0;
  };
  std::chrono::milliseconds first_delay_;
  std::map<TConnId, TState> states_;
  std::set<std::pair<TTime, TConnId>> by_due_;
};
