// The windows that both summing logs keep per kind of line (RepeatLog.h, SummedLog.h): a
// kind's window starts at its first event and ends one interval later, when its summary is
// due and the kind is forgotten.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

template <typename TSum>
class TKindWindows {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  struct TWindow {
    TTime start;
    TSum sum{};
  };

  explicit TKindWindows(std::chrono::milliseconds interval) : interval_(interval) {}

  // The kind's window, or null when it has none.
  TWindow* Find(std::string_view kind) {
    const auto it = kinds_.find(kind);
    return it == kinds_.end() ? nullptr : &it->second;
  }
  // The kind's window, started at now when it has none.
  TWindow& Open(std::string_view kind, TTime now) {
    auto it = kinds_.find(kind);
    if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), TWindow{now, TSum{}}).first;
    return it->second;
  }
  void Close(std::string_view kind) {
    if (const auto it = kinds_.find(kind); it != kinds_.end()) kinds_.erase(it);
  }
  bool Ended(const TWindow& window, TTime now) const { return now >= window.start + interval_; }
  // Calls take(kind, window) for each window ended by now, or for every one when all is set
  // (at exit), in the order of kinds, and forgets them.
  template <typename TTake>
  void TakeEnded(TTime now, bool all, TTake&& take) {
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      if (!all && !Ended(it->second, now)) {
        ++it;
        continue;
      }
      take(it->first, it->second);
      it = kinds_.erase(it);
    }
  }
  // The earliest end of a window whose sum has a summary to give (due(sum)).
  template <typename TDue>
  std::optional<TTime> NextEnd(TDue&& due) const {
    std::optional<TTime> next;
    for (const auto& [kind, window] : kinds_)
      if (due(window.sum) && (!next || window.start + interval_ < *next))
        next = window.start + interval_;
    return next;
  }

 private:
  std::chrono::milliseconds interval_;
  std::map<std::string, TWindow, std::less<>> kinds_;
};
