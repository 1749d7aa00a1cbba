// The bounds of TRendezvousServer against hostile clients: summed log lines, who goes first
// when connections without a login pile up or descriptors run out, and the timers of deferred
// endpoints, checked claims and resent command 16.
#include <algorithm>

#include "Log.h"
#include "RendezvousServer.h"
#include "Wire.h"
#include "uP2PCommon.h"

// Add() returns a line only when it is to be logged now; otherwise the event is left to the
// summaries that RunTimers() writes. The kind, not the text, groups the events.
void TRendezvousServer::LogRepeated(std::string_view kind, const std::string& text) {
  if (const auto line = repeats_.Add(kind, text, TClock::now())) LogEvent(*line);
}

void TRendezvousServer::NotePending(TConnId id, std::uint32_t address) {
  std::vector<TConnId>& ids = pending_by_address_[address];
  // The weight key is computed from the list, so the old key must go before the list changes;
  // afterwards it could no longer be found. An address with no pending connection has no key to
  // remove.
  if (!ids.empty()) pending_weight_.erase(WeightOf(address, ids));
  ids.push_back(id);
  pending_weight_.insert(WeightOf(address, ids));
}

// Does nothing for an address or id that is not pending, so it may be called more than once for a
// connection.
void TRendezvousServer::ForgetPending(TConnId id, std::uint32_t address) {
  const auto it = pending_by_address_.find(address);
  if (it == pending_by_address_.end()) return;
  std::vector<TConnId>& ids = it->second;
  // Short: at most the cap per address.
  const auto at = std::find(ids.begin(), ids.end(), id);
  if (at == ids.end()) return;
  pending_weight_.erase(WeightOf(address, ids));
  ids.erase(at);
  // An emptied list is removed with its address, so no key is ever inserted for an empty list.
  if (ids.empty())
    pending_by_address_.erase(it);
  else
    pending_weight_.insert(WeightOf(address, ids));
}

bool TRendezvousServer::EvictOldestPendingOf(std::uint32_t address, const std::string& reason) {
  const auto it = pending_by_address_.find(address);
  if (it == pending_by_address_.end() || it->second.empty()) return false;
  // NotePending() appends, so the front is the connection that has waited longest.
  Drop(it->second.front(), reason, EDrop::Refused);
  return true;
}

bool TRendezvousServer::EvictHeaviestPending(const std::string& reason) {
  if (pending_weight_.empty()) return false;
  // The set is ordered by weight, so its last key is the heaviest; the key's third element is the
  // address. It is passed by value and stays valid while the eviction changes the set.
  return EvictOldestPendingOf(std::get<2>(*std::prev(pending_weight_.end())), reason);
}

void TRendezvousServer::RunTimers(TClock::time_point now) {
  ExpireLogins();
  for (const auto& [user, endpoint] : registry_.TakeDeferred(now))
    LogEvent("registration " + Quoted(user) + " at " +
             EndpointText(endpoint.address, endpoint.port) + " (held back by the change limit)");
  EndClaims(now);
  // A retry ends once the connection is gone or has its endpoint. Connections are looked up afresh
  // because the login expiry above may have dropped some.
  for (const TConnId id : open_udp_retry_.TakeDue(now)) {
    const auto it = conns_.find(id);
    if (it == conns_.end() || registry_.HasEndpoint(id)) {
      open_udp_retry_.Forget(id);
      continue;
    }
    LogEvent("no registration from " + it->second.PeerText() + " yet: command 16 again");
    SendToClient(id, it->second, ServerFrame(CMD_OPEN_UDP));
  }
  for (const std::string& line : repeats_.TakeSummaries(now)) LogEvent(line);
}

void TRendezvousServer::EndClaims(TClock::time_point now) {
  for (const TClaimEnd& end : registry_.TakeClaimEnds(now)) {
    const std::string kept = EndpointText(end.kept.address, end.kept.port);
    const std::string claimed = EndpointText(end.claimed.address, end.claimed.port);
    // A claim that ran out unconfirmed leaves the old endpoint in force and its line is summed; a
    // confirmed move is logged in full.
    if (!end.moved) {
      LogRepeated("unconfirmed claim", "registration " + Quoted(end.id) + " at " + claimed +
                                           " not confirmed over its connection; stays at " + kept);
      continue;
    }
    LogEvent("registration " + Quoted(end.id) + " at " + claimed + " (moved from " + kept +
             ", confirmed over its connection)");
    // Its router moved it: its relay mappings are stale too.
    if (relay_) relay_->ForgetMappings(end.conn);
  }
}

// Returns the earliest time at which work is due, or nothing when none is. Whatever RunTimers()
// handles must be counted here, or it would wait for some unrelated wake-up. With a claim ending
// in 3 s and a resend due in 5 s, the result is 3 s.
std::optional<TRendezvousServer::TClock::time_point> TRendezvousServer::NextTimer() const {
  std::optional<TClock::time_point> next = registry_.NextDeferred();
  for (const auto& t : {registry_.NextClaimEnd(), open_udp_retry_.NextDue(), repeats_.NextSummary(),
                        pacer_.NextDue(registry_.Unregistered() > 0)})
    if (t && (!next || *t < *next)) next = t;
  // Only the front is compared, which relies on the deadlines being queued in ascending order.
  if (!login_deadlines_.empty() && (!next || login_deadlines_.front().first < *next))
    next = login_deadlines_.front().first;
  // Lines waiting for the log output are written when the loop comes back.
  if (LogPending()) {
    const auto retry = TClock::now() + kLogRetryInterval;
    if (!next || retry < *next) next = retry;
  }
  return next;
}
