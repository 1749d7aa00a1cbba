#include "KeepalivePlan.h"

void TKeepalivePlan::ClearPeers() {
  peers_.clear();
  index_.clear();
}

void TKeepalivePlan::AddPeer(const TUdpEndpoint& at, TTime now) {
  const auto [it, added] = index_.try_emplace(EndpointKey(at), peers_.size());
  if (added)
    peers_.push_back({at, now});
  else
    peers_[it->second].last_sent = now;  // listed twice: one endpoint, one keepalive
}

void TKeepalivePlan::NoteSent(const TUdpEndpoint& to, TTime now) {
  const auto it = index_.find(EndpointKey(to));
  if (it != index_.end()) peers_[it->second].last_sent = now;
}

void TKeepalivePlan::NoteRegistration(TTime now) {
  registered_ = now;
}

void TKeepalivePlan::Clear() {
  ClearPeers();
  registered_.reset();
}

TKeepalivePlan::TRound TKeepalivePlan::TakeDue(TTime now) {
  TRound round;
  for (TPeer& p : peers_) {
    if (!IsDue(p.last_sent, now)) continue;
    round.peers.push_back(p.at);
    p.last_sent = now;
  }
  if (registered_ && IsDue(*registered_, now)) {
    round.registration = true;
    registered_ = now;
  }
  return round;
}
