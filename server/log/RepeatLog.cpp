#include "RepeatLog.h"

std::optional<std::string> TRepeatLog::Add(std::string_view kind, std::string_view text,
                                           TTime now) {
  auto it = kinds_.find(kind);
  if (it != kinds_.end() && now >= it->second.start + interval_) {
    // A summary due but not yet taken still belongs to the old interval.
    if (it->second.counted > 0) {
      ++it->second.counted;
      return std::nullopt;
    }
    kinds_.erase(it);
    it = kinds_.end();
  }
  if (it == kinds_.end()) it = kinds_.emplace(std::string(kind), TKind{now}).first;
  TKind& k = it->second;
  if (k.full < kFullLinesPerInterval) {
    ++k.full;
    return std::string(text);
  }
  ++k.counted;
  return std::nullopt;
}

std::vector<std::string> TRepeatLog::TakeSummaries(TTime now, bool all) {
  std::vector<std::string> out;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    const TKind& k = it->second;
    if (!all && now < k.start + interval_) {
      ++it;
      continue;
    }
    if (k.counted > 0) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - k.start);
      out.push_back(it->first + ": " + std::to_string(k.counted) + " more in " +
                    std::to_string(ms.count()) + " ms, not logged one by one");
    }
    it = kinds_.erase(it);
  }
  return out;
}

std::optional<TRepeatLog::TTime> TRepeatLog::NextSummary() const {
  std::optional<TTime> next;
  for (const auto& [kind, k] : kinds_)
    if (k.counted > 0 && (!next || k.start + interval_ < *next)) next = k.start + interval_;
  return next;
}
