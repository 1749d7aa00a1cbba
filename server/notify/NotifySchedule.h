// What the server tells its service manager and when: READY=1 once its ports are bound,
// WATCHDOG=1 from the loop while it turns, a status line kept current (TStatusPacer), and
// STOPPING=1 on the way out. Pure: the caller passes the time and the figures in and sends
// each message it returns as one datagram (TNotifySocket).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "StatusPacer.h"

// The watchdog is told the loop is alive this many times per timeout: at half of it, so a
// ping that comes late by a long turn still arrives before the manager gives up.
inline constexpr int kWatchdogPingsPerTimeout = 2;

class TNotifySchedule {
 public:
  using TTime = TStatusPacer::TTime;

  // watchdog: the manager's timeout ($WATCHDOG_USEC), nothing when it keeps no watchdog.
  explicit TNotifySchedule(std::optional<std::chrono::microseconds> watchdog)
      : watchdog_(watchdog) {}

  // The ports are bound: READY=1 with the first status line; the watchdog starts.
  std::string Ready(const TServerFigures& figures, TTime now);
  // What is due by now: WATCHDOG=1 and a status line, each when due; empty when nothing is.
  std::string Due(const TServerFigures& figures, TTime now);
  // When Due has something next; nothing before Ready.
  std::optional<TTime> NextDue() const;
  static std::string Stopping() { return "STOPPING=1"; }

  // How long after one ping the next goes out.
  std::optional<std::chrono::microseconds> PingInterval() const;

 private:
  std::optional<std::chrono::microseconds> watchdog_;
  std::optional<TTime> next_ping_;
  TStatusPacer status_;
  bool ready_ = false;
};
