// The repeat log (RepeatLog.h) with the clock and the output: what the server's parts call for
// lines that anyone can cause without end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "RepeatLog.h"

class TLogRepeats {
 public:
  using TClock = std::chrono::steady_clock;
  explicit TLogRepeats(std::chrono::milliseconds interval) : repeats_(interval) {}

  // Logs the line unless lines of this kind come too often; those are summed.
  void Log(std::string_view kind, const std::string& text);
  // Logs the summaries due by now, or every one (at exit).
  void LogSummaries(TClock::time_point now, bool all = false);
  std::optional<TClock::time_point> NextSummary() const { return repeats_.NextSummary(); }

 private:
  TRepeatLog repeats_;
};
