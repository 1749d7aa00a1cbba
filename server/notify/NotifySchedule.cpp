/*
 * Builds the notification messages from two timings: the next watchdog ping, kept here, and the
 * status line, paced by status_. Ready starts both; until then Due and NextDue give nothing.
 * NextDue then tells the caller when Due is worth calling.
 */
#include "NotifySchedule.h"

#include <algorithm>

std::optional<std::chrono::microseconds> TNotifySchedule::PingInterval() const {
  if (!watchdog_) return std::nullopt;
  // A timeout of 30 s gives a ping every 15 s.
  return *watchdog_ / kWatchdogPingsPerTimeout;
}

std::string TNotifySchedule::Ready(const TServerFigures& figures, TTime now) {
  ready_ = true;
  if (const auto ping = PingInterval()) next_ping_ = now + *ping;
  std::string message = "READY=1";
  if (const auto line = status_.Take(figures, now)) message += "\nSTATUS=" + *line;
  return message;
}

std::string TNotifySchedule::Due(const TServerFigures& figures, TTime now) {
  if (!ready_) return {};
  std::string message;
  if (next_ping_ && *next_ping_ <= now) {
    message = "WATCHDOG=1";
    // From now, not from when it was due: a late ping must not make the next ones come early.
    next_ping_ = now + *PingInterval();
  }
  // The newline is needed only behind a ping, as lines of one datagram are separated by it.
  if (const auto line = status_.Take(figures, now))
    message += (message.empty() ? "STATUS=" : "\nSTATUS=") + *line;
  return message;
}

std::optional<TNotifySchedule::TTime> TNotifySchedule::NextDue() const {
  if (!ready_) return std::nullopt;
  const std::optional<TTime> status = status_.NextDue();
  if (!next_ping_) return status;
  if (!status) return next_ping_;
  return std::min(*next_ping_, *status);
}
