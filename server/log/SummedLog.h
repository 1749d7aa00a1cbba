// Log lines of kinds that come per datagram (mappings learned, datagrams over a user's rate,
// paths refused): counted per kind and user, and reported as one line per kind and interval
// that names the users with the most. The log then grows with the number of kinds, not with
// the traffic. Pure: the caller logs what it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KindWindows.h"

// Enough users named per line to show who causes it; the rest are counted.
inline constexpr std::size_t kUsersNamedPerSummary = 3;

class TSummedLog {
 public:
  using TTime = std::chrono::steady_clock::time_point;
  explicit TSummedLog(std::chrono::milliseconds interval) : windows_(interval) {}

  // One event of kind (e.g. "mappings learned") caused by user, at now.
  void Add(std::string_view kind, std::string_view user, TTime now, std::uint64_t n = 1);
  // The lines of the intervals ended by now, or of all (at exit). A line reads:
  // prefix + N + " " + kind + " in M ms: " + up to three users with their counts.
  std::vector<std::string> TakeSummaries(std::string_view prefix, TTime now, bool all = false);
  std::optional<TTime> NextSummary() const;

 private:
  struct TKind {
    std::uint64_t total = 0;
    std::unordered_map<std::string, std::uint64_t> by_user;
  };
  TKindWindows<TKind> windows_;
};
