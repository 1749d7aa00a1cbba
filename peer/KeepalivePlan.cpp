/*
 * Decides which endpoints are due a datagram, from the time of the last send to each and one
 * shared budget. Peers sit in a vector in listing order and a map finds their positions by
 * endpoint key, so the two must change together. Send times are kept apart from the list and
 * survive a new set. The caller does the sending, and what it is told to send is already counted
 * as sent.
 */
#include "KeepalivePlan.h"

#include <iterator>

TKeepalivePlan::TKeepalivePlan(std::size_t budget) : budget_(budget, kKeepalivePeriod) {}

void TKeepalivePlan::ClearPeers() {
  previous_.clear();
  for (const auto& [key, position] : index_) previous_.insert(key);
  peers_.clear();
  index_.clear();
}

bool TKeepalivePlan::SentWithinPeriod(const TUdpEndpoint& at, TTime now) const {
  const auto it = sent_.find(EndpointKey(at));
  return it != sent_.end() && now - it->second < kKeepalivePeriod;
}

void TKeepalivePlan::Sent(const TUdpEndpoint& at, TTime now) {
  sent_[EndpointKey(at)] = now;
}

bool TKeepalivePlan::ListPeer(const TUdpEndpoint& at, TTime now) {
  const auto [it, added] = index_.try_emplace(EndpointKey(at), peers_.size());
  if (!added) return false;  // listed twice: one endpoint, one punch
  peers_.push_back({at});
  if (previous_.contains(EndpointKey(at)) && SentWithinPeriod(at, now)) return false;
  if (!budget_.Take(now)) {
    peers_.back().punch_owed = true;
    return false;
  }
  Sent(at, now);
  return true;
}

void TKeepalivePlan::MovePeer(const TUdpEndpoint& from, const TUdpEndpoint& to) {
  const auto it = index_.find(EndpointKey(from));
  if (it == index_.end() || index_.contains(EndpointKey(to))) return;
  const std::size_t position = it->second;
  index_.erase(it);
  // The peer keeps its slot, so its place in the order and a punch still owed move with it.
  peers_[position].at = to;
  index_.emplace(EndpointKey(to), position);
  // The peer just sent from there, so that path is open: it keeps the old one's beat.
  if (const auto sent = sent_.find(EndpointKey(from)); sent != sent_.end())
    sent_.try_emplace(EndpointKey(to), sent->second);
}

void TKeepalivePlan::NoteSent(const TUdpEndpoint& to, TTime now) {
  Sent(to, now);
}

void TKeepalivePlan::NoteRegistration(TTime now) {
  registered_ = now;
}

void TKeepalivePlan::Clear() {
  ClearPeers();
  // Must follow ClearPeers, which has just filled previous_ from the old list.
  previous_.clear();
  registered_.reset();
}

void TKeepalivePlan::ForgetOldSends(TTime now) {
  // The exact opposite of the test in SentWithinPeriod, so dropping these entries changes none of
  // its answers.
  std::erase_if(sent_, [&](const auto& entry) { return now - entry.second >= kKeepalivePeriod; });
}

TKeepalivePlan::TRound TKeepalivePlan::TakeDue(TTime now) {
  ForgetOldSends(now);
  TRound round;
  // Take stands last, so budget is spent only when a registration is due.
  if (registered_ && now - *registered_ >= kKeepalivePeriod && budget_.Take(now)) {
    round.registration = true;
    registered_ = now;
  }
  // Waiting punches open new paths, so they go before the keepalives of open ones.
  for (const bool punches : {true, false}) {
    for (TPeer& p : peers_) {
      // An endpoint punched in the first pass now counts as sent, so the second pass skips it.
      if (p.punch_owed != punches || SentWithinPeriod(p.at, now)) continue;
      if (!budget_.Take(now)) return round;
      (punches ? round.punches : round.peers).push_back(p.at);
      p.punch_owed = false;
      Sent(p.at, now);
    }
  }
  return round;
}
