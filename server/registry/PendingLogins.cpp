/*
 * Tracks connections waiting for a login in an order per address, a ranking of addresses and a
 * queue of deadlines. Add, Heard and Forget keep the first two exact, while the queue may hold
 * entries for connections already gone, which TakeExpired skips.
 */
#include "PendingLogins.h"

#include <algorithm>
#include <iterator>

// conn must not be pending already, or its address would list it twice. now must not go back
// between calls, as the deadline is simply appended.
void TPendingLogins::Add(TConnId conn, std::uint32_t address, TTime now) {
  address_of_[conn] = address;
  std::vector<TConnId>& ids = by_address_[address];
  // The old weight is computed from the list, so it must be erased before the list changes;
  // afterwards it could no longer be found.
  if (!ids.empty()) weights_.erase(WeightOf(address, ids));
  ids.push_back(conn);
  weights_.insert(WeightOf(address, ids));
  deadlines_.emplace_back(now + login_timeout_, conn);
}

void TPendingLogins::Heard(TConnId conn) {
  const auto at_conn = address_of_.find(conn);
  if (at_conn == address_of_.end()) return;
  const std::uint32_t address = at_conn->second;
  std::vector<TConnId>& ids = by_address_.at(address);
  const auto at = std::find(ids.begin(), ids.end(), conn);
  if (at == ids.end()) return;
  weights_.erase(WeightOf(address, ids));
  // Moves conn to the back and keeps the others in order: 5, 7, 9 becomes 7, 9, 5 when 5 is heard.
  // The deadline stays as it was.
  std::rotate(at, std::next(at), ids.end());
  weights_.insert(WeightOf(address, ids));
}

void TPendingLogins::Forget(TConnId conn) {
  const auto at_conn = address_of_.find(conn);
  if (at_conn == address_of_.end()) return;
  const std::uint32_t address = at_conn->second;
  address_of_.erase(at_conn);
  const auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  std::vector<TConnId>& ids = it->second;
  // Short: at most the cap per address.
  const auto at = std::find(ids.begin(), ids.end(), conn);
  if (at == ids.end()) return;
  weights_.erase(WeightOf(address, ids));
  ids.erase(at);
  // WeightOf reads the first id, so an empty list must go rather than be weighed.
  if (ids.empty())
    by_address_.erase(it);
  else
    weights_.insert(WeightOf(address, ids));
}

void TPendingLogins::Clear() {
  address_of_.clear();
  by_address_.clear();
  weights_.clear();
  deadlines_.clear();
}

std::size_t TPendingLogins::CountFrom(std::uint32_t address) const {
  const auto it = by_address_.find(address);
  return it == by_address_.end() ? 0 : it->second.size();
}

std::optional<TConnId> TPendingLogins::SilentLongestFrom(std::uint32_t address) const {
  const auto it = by_address_.find(address);
  if (it == by_address_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

std::optional<TConnId> TPendingLogins::SilentLongestOfHeaviest() const {
  if (weights_.empty()) return std::nullopt;
  // The largest weight is last. If two addresses hold 3 connections each, with 7 and 12 silent
  // longest, ~7 is greater than ~12 and 7 is named.
  return SilentLongestFrom(std::get<2>(*std::prev(weights_.end())));
}

std::vector<TConnId> TPendingLogins::TakeExpired(TTime now) {
  std::vector<TConnId> expired;
  while (!deadlines_.empty() && deadlines_.front().first <= now) {
    const TConnId conn = deadlines_.front().second;
    deadlines_.pop_front();
    // Forget leaves the deadline queued, so an id no longer pending is passed over here.
    if (!address_of_.contains(conn)) continue;
    Forget(conn);
    expired.push_back(conn);
  }
  return expired;
}

std::optional<TTime> TPendingLogins::NextDeadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.front().first;
}
