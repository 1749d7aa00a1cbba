/*
 * Lets the first three lines of a kind through per window and counts the rest until their summary
 * is taken.
 */
#include "RepeatLog.h"

std::optional<std::string> TRepeatLog::Add(std::string_view kind, std::string_view text,
                                           TTime now) {
  if (auto* window = windows_.Find(kind); window && windows_.Ended(*window, now)) {
    // A summary due but not yet taken still belongs to the old interval.
    if (window->sum.counted > 0) {
      // The window outlives its end until TakeSummaries removes it; closing it here would lose its
      // count.
      ++window->sum.counted;
      return std::nullopt;
    }
    // Nothing was counted, so no summary is lost, and the kind gets a fresh allowance of full
    // lines.
    windows_.Close(kind);
  }
  TKind& k = windows_.Open(kind, now).sum;
  if (k.full < kFullLinesPerInterval) {
    ++k.full;
    return std::string(text);
  }
  ++k.counted;
  return std::nullopt;
}

std::vector<std::string> TRepeatLog::TakeSummaries(TTime now, bool all) {
  std::vector<std::string> out;
  windows_.TakeEnded(now, all, [&](const std::string& kind, const auto& window) {
    if (window.sum.counted == 0) return;
    // Measured up to now rather than to the window's nominal end, so a summary taken late states
    // the real span.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window.start);
    out.push_back(kind + ": " + std::to_string(window.sum.counted) + " more in " +
                  std::to_string(ms.count()) + " ms, not logged one by one");
  });
  return out;
}

std::optional<TRepeatLog::TTime> TRepeatLog::NextSummary() const {
  return windows_.NextEnd([](const TKind& k) { return k.counted > 0; });
}
