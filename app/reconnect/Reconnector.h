// Logs in again by itself after our server was lost: schedules each try, says when it comes,
// and runs it on the UI thread. What a try does is the window's business.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Clock.h"
#include "ReconnectSchedule.h"
#include "UiQueue.h"
#include "UiTicker.h"

// How often a waiting try is looked at: a tenth of the first delay, so no try is late by more.
inline constexpr std::chrono::milliseconds kReconnectTick{100};
// Our server holds a login until it notices the connection is dead (about 20 s without an
// answer to its probes), and meanwhile refuses the id as in use. A re-login refused so is tried
// again until this long after the loss, which covers that with room; then it is given up.
inline constexpr std::chrono::seconds kInUseRetryWindow{30};

// After a re-login the other users come back one by one, each at its own next try (at most
// kMaxReconnectDelay apart): for this long a peer missing from a set has not left, it may not
// be back yet. Its messages wait, and are reported only when their resends run out.
inline constexpr std::chrono::seconds kReloginGrace = kMaxReconnectDelay;

class TReconnector {
 public:
  using TLog = std::function<void(const std::string& line)>;

  TReconnector(TUiQueue& queue, std::chrono::steady_clock::duration tick, TClock now,
               TRandomUnit random, TLog log);

  // The server was lost: `try_once` runs at each try, the first within kFirstReconnect.
  void Begin(std::function<void()> try_once);
  // The last try failed, or its login ended: the next one is scheduled.
  void Again();
  // The server took the login: nothing more to try, and a later loss starts anew.
  void Reached();
  // Since the server took a re-login, within kReloginGrace.
  bool WithinReloginGrace() const { return reached_at_ && now_() - *reached_at_ < kReloginGrace; }
  // The user unticked: no try runs after this returns.
  void Stop();

  // From the loss until the server takes a login again or the user stops it.
  bool Active() const { return active_; }
  // A re-login refused as "in use" may still be the server holding our dead one.
  bool WithinInUseWindow() const { return active_ && now_() - lost_at_ < kInUseRetryWindow; }

 private:
  void Idle();
  void Round();

  TClock now_;
  TReconnectSchedule schedule_;
  TLog log_;
  std::function<void()> try_once_;
  bool active_ = false;
  std::chrono::steady_clock::time_point lost_at_{};
  std::optional<std::chrono::steady_clock::time_point> due_;
  std::optional<std::chrono::steady_clock::time_point> reached_at_;
  std::unique_ptr<TUiTicker> ticker_;
};
