// Connections that have not logged in yet: their login deadlines, and who makes room first when
// they pile up: the one silent for longest, counted from its acceptance or the last bytes it
// sent, so a flood of connections that send nothing cannot push out a user whose login is
// arriving. Pure: the server feeds it accepted connections, bytes heard and logins, in the
// order they happen, passes the time in, and closes the connections it names.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Registry.h"

class TPendingLogins {
 public:
  explicit TPendingLogins(std::chrono::milliseconds login_timeout)
      : login_timeout_(login_timeout) {}

  // conn was accepted at now from address (network byte order); it has login_timeout to log in.
  void Add(TConnId conn, std::uint32_t address, TTime now);
  // conn sent bytes that are not a whole login yet: its silence starts again.
  void Heard(TConnId conn);
  // conn logged in or was closed; nothing when it was not pending.
  void Forget(TConnId conn);
  void Clear();

  std::size_t Count() const { return address_of_.size(); }
  std::size_t CountFrom(std::uint32_t address) const;
  // The pending connection from address that has been silent for longest.
  std::optional<TConnId> SilentLongestFrom(std::uint32_t address) const;
  // The one silent for longest of the address holding the most (among equals, the one whose
  // longest silence is longer): a flood from a few addresses is cut down there first.
  std::optional<TConnId> SilentLongestOfHeaviest() const;

  // The connections still pending whose deadline has come by now, oldest first; each is
  // forgotten here.
  std::vector<TConnId> TakeExpired(TTime now);
  // When the next deadline comes, if any; one that a login has made moot may still wake the
  // server once.
  std::optional<TTime> NextDeadline() const;

 private:
  // (count, ~silent longest id, address): the last is the address holding the most, and among
  // equals the one whose silent longest was accepted first.
  using TWeight = std::tuple<std::size_t, TConnId, std::uint32_t>;
  static TWeight WeightOf(std::uint32_t address, const std::vector<TConnId>& ids) {
    return {ids.size(), ~ids.front(), address};
  }

  std::chrono::milliseconds login_timeout_;
  std::unordered_map<TConnId, std::uint32_t> address_of_;
  // Silent longest first: accepted and heard connections go to the back, so the order is that
  // of each one's last sign of life. A vector (at most the cap per address), as a deque's first
  // block alone would cost each address 512 bytes.
  std::unordered_map<std::uint32_t, std::vector<TConnId>> by_address_;
  std::set<TWeight> weights_;
  // By deadline; the order of acceptance is the order of deadlines.
  std::deque<std::pair<TTime, TConnId>> deadlines_;
};
