// How much of a connection-info set the client applies. A server could list any number of
// users and have the client punch every host and port it names, so only a bounded first part
// is listed, punched and logged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Far above any group that chats through one window, and small enough that applying a set
// (listing, punching, logging it) stays a matter of milliseconds, and that punches cannot make
// the client a flood cannon against a third party.
inline constexpr std::size_t kMaxSetUsers = 1000;

struct TBoundedSet {
  std::vector<std::string> lines;  // the part applied: the whole set when within the bound
  std::size_t dropped_groups = 0;  // complete groups of the set left out
};

// Lines of the set up to the group that lists max_users users other than own_id, or up to
// max_users + 1 groups (room for the client's own entry), whichever comes first. What follows
// is counted, not kept; one or two lines after the cut that make no group stay in.
TBoundedSet ReadBoundedSet(std::string_view payload, const std::string& own_id,
                           std::size_t max_users = kMaxSetUsers);

// The one server log line that says a set was cut.
std::string SetCutLogLine(std::size_t dropped_groups, std::size_t max_users = kMaxSetUsers);
