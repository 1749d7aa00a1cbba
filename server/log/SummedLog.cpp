/*
 * Adds up events per kind and user, and turns each ended window into one line naming the users
 * with the highest counts. Add returns nothing to log, so output depends on the caller coming back
 * at NextSummary and calling TakeSummaries.
 */
#include "SummedLog.h"

#include <algorithm>
#include <utility>

#include "Wire.h"

void TSummedLog::Add(std::string_view kind, std::string_view user, TTime now, std::uint64_t n) {
  // An ended window that was not yet taken is still used, so a late event joins the old sum.
  TKind& k = windows_.Open(kind, now).sum;
  k.total += n;
  k.by_user[std::string(user)] += n;
}

std::vector<std::string> TSummedLog::TakeSummaries(std::string_view prefix, TTime now, bool all) {
  std::vector<std::string> out;
  windows_.TakeEnded(now, all, [&](const std::string& kind, const auto& window) {
    const TKind& k = window.sum;
    std::vector<std::pair<std::string, std::uint64_t>> users(k.by_user.begin(), k.by_user.end());
    const std::size_t named = std::min(users.size(), kUsersNamedPerSummary);
    std::partial_sort(users.begin(), users.begin() + static_cast<std::ptrdiff_t>(named),
                      users.end(), [](const auto& a, const auto& b) {
                        // Equal counts are ordered by name, because the map's own order is
                        // unspecified and would make the line vary.
                        return a.second != b.second ? a.second > b.second : a.first < b.first;
                      });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - window.start);
    std::string line = std::string(prefix) + std::to_string(k.total) + " " + kind + " in " +
                       std::to_string(ms.count()) + " ms:";
    for (std::size_t i = 0; i < named; ++i)
      line += (i ? ", " : " ") + Quoted(users[i].first) + " " + std::to_string(users[i].second);
    // With counts 9, 5, 5 and 1, the first three users are named and the line ends with "and 1
    // other user(s)".
    if (users.size() > named)
      line += " and " + std::to_string(users.size() - named) + " other user(s)";
    out.push_back(std::move(line));
  });
  return out;
}

std::optional<TSummedLog::TTime> TSummedLog::NextSummary() const {
  // Windows are opened only by Add, so each one has a line to give.
  return windows_.NextEnd([](const TKind&) { return true; });
}
