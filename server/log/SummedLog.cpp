#include "SummedLog.h"

#include <algorithm>
#include <utility>

#include "Wire.h"

void TSummedLog::Add(std::string_view kind, std::string_view user, TTime now, std::uint64_t n) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    TKind started;
    started.start = now;
    it = kinds_.emplace(std::string(kind), std::move(started)).first;
  }
  it->second.total += n;
  it->second.by_user[std::string(user)] += n;
}

std::vector<std::string> TSummedLog::TakeSummaries(std::string_view prefix, TTime now, bool all) {
  std::vector<std::string> out;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    const TKind& k = it->second;
    if (!all && now < k.start + interval_) {
      ++it;
      continue;
    }
    std::vector<std::pair<std::string, std::uint64_t>> users(k.by_user.begin(), k.by_user.end());
    const std::size_t named = std::min(users.size(), kUsersNamedPerSummary);
    std::partial_sort(users.begin(), users.begin() + static_cast<std::ptrdiff_t>(named),
                      users.end(), [](const auto& a, const auto& b) {
                        return a.second != b.second ? a.second > b.second : a.first < b.first;
                      });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - k.start);
    std::string line = std::string(prefix) + std::to_string(k.total) + " " + it->first + " in " +
                       std::to_string(ms.count()) + " ms:";
    for (std::size_t i = 0; i < named; ++i)
      line += (i ? ", " : " ") + Quoted(users[i].first) + " " + std::to_string(users[i].second);
    if (users.size() > named)
      line += " and " + std::to_string(users.size() - named) + " other user(s)";
    out.push_back(std::move(line));
    it = kinds_.erase(it);
  }
  return out;
}

std::optional<TSummedLog::TTime> TSummedLog::NextSummary() const {
  std::optional<TTime> next;
  for (const auto& [kind, k] : kinds_)
    if (!next || k.start + interval_ < *next) next = k.start + interval_;
  return next;
}
