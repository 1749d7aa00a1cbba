/*
 * Splits a set into groups of three lines, keeps a bounded first part and counts the groups after
 * it.
 */
#include "SetBound.h"

#include "ConnInfoSet.h"

TBoundedSet ReadBoundedSet(std::string_view payload, const std::string& own_id,
                           std::size_t max_users) {
  TSetLineReader reader(payload);
  TBoundedSet set;
  std::string_view line;
  std::size_t groups = 0;
  std::size_t others = 0;
  // The client's own entries do not raise others, so the group bound is what stops a set that
  // repeats own_id.
  while (others < max_users && groups < max_users + 1) {
    for (int field = 0; field < 3; ++field) {
      if (!reader.Next(line)) return set;
      set.lines.emplace_back(line);
    }
    ++groups;
    if (set.lines[set.lines.size() - 3] != own_id) ++others;
  }
  std::vector<std::string> tail;
  std::size_t rest = 0;
  for (; reader.Next(line); ++rest)
    if (rest < 2) tail.emplace_back(line);
  // One or two leftover lines form no group and are kept; with seven left, 7 / 3 reports two
  // dropped groups.
  if (rest < 3)
    set.lines.insert(set.lines.end(), tail.begin(), tail.end());
  else
    set.dropped_groups = rest / 3;
  return set;
}

std::string SetCutLogLine(std::size_t dropped_groups, std::size_t max_users) {
  return "GetConnInfoSet : " + std::to_string(dropped_groups) + " more entries dropped, at most " +
         std::to_string(max_users) + " users are listed.";
}
