// The server's side of the service manager's notifications: the socket and the schedule
// together, set up from the environment the manager gives (Type=notify units).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "NotifySchedule.h"
#include "NotifySocket.h"

class TServiceNotifier {
 public:
  // From $NOTIFY_SOCKET, and $WATCHDOG_USEC when $WATCHDOG_PID is unset or names this
  // process; nothing when the server was not started by a manager that listens.
  static std::optional<TServiceNotifier> FromEnvironment();

  TServiceNotifier(TNotifySocket socket, std::optional<std::chrono::microseconds> watchdog)
      : socket_(std::move(socket)), schedule_(watchdog) {}

  void Ready(const TServerFigures& figures, TNotifySchedule::TTime now) {
    Send(schedule_.Ready(figures, now));
  }
  void Due(const TServerFigures& figures, TNotifySchedule::TTime now) {
    Send(schedule_.Due(figures, now));
  }
  std::optional<TNotifySchedule::TTime> NextDue() const { return schedule_.NextDue(); }
  void Stopping() { Send(TNotifySchedule::Stopping()); }
  std::optional<std::chrono::microseconds> PingInterval() const { return schedule_.PingInterval(); }

 private:
  void Send(std::string_view message) {
    if (!message.empty()) socket_.Send(message);
  }

  TNotifySocket socket_;
  TNotifySchedule schedule_;
};
