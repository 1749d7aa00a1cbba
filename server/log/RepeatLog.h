// Log lines of kinds that anyone can cause without end (junk datagrams, connections refused
// while descriptors run out): per kind and interval, the first few are logged in full and the
// rest only counted, then reported in one line. Pure: the caller logs what it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KindWindows.h"

// Enough full lines to show what is arriving; a flood adds only the one summary line.
inline constexpr int kFullLinesPerInterval = 3;

class TRepeatLog {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  explicit TRepeatLog(std::chrono::milliseconds interval) : windows_(interval) {}

  // The line to log now for this event of kind, or nothing when it is only counted.
  std::optional<std::string> Add(std::string_view kind, std::string_view text, TTime now);
  // The summary lines of the intervals ended by now, or of all intervals when all is set (at
  // exit). A summary reads: kind + ": N more in M ms, not logged one by one".
  std::vector<std::string> TakeSummaries(TTime now, bool all = false);
  // When the next summary is due, if any is waiting.
  std::optional<TTime> NextSummary() const;

 private:
  struct TKind {
    int full = 0;
    std::uint64_t counted = 0;
  };
  TKindWindows<TKind> windows_;
};
