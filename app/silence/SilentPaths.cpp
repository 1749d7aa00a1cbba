/*
 * Tracks since when each listed peer has been silent. peers_ holds the state by id, and id_at_
 * finds the id from an endpoint's key; Listed rebuilds both, and Moved keeps them in step.
 */
#include "SilentPaths.h"

void TSilentPaths::Listed(const std::unordered_map<std::string, TUdpEndpoint>& at, TTime now) {
  std::unordered_map<std::string, TPeer> next;
  for (const auto& [id, to] : at) {
    const auto it = peers_.find(id);
    if (it != peers_.end() && it->second.at == to)
      next.emplace(id, it->second);
    else
      next.emplace(id, TPeer{to, now});
  }
  peers_ = std::move(next);
  id_at_.clear();
  for (const auto& [id, peer] : peers_) id_at_.emplace(EndpointKey(peer.at), id);
}

void TSilentPaths::Heard(const TUdpEndpoint& from, TTime now) {
  const auto it = id_at_.find(EndpointKey(from));
  if (it == id_at_.end()) return;
  // Every id in id_at_ is also a key of peers_, so at() finds it.
  TPeer& peer = peers_.at(it->second);
  peer.since = now;
  peer.reported = false;
}

void TSilentPaths::Moved(const TUdpEndpoint& from, const TUdpEndpoint& to, TTime now) {
  const auto it = id_at_.find(EndpointKey(from));
  if (it == id_at_.end()) return;
  // Copied because the erase below destroys the stored string.
  const std::string id = it->second;
  id_at_.erase(it);
  peers_.at(id).at = to;
  id_at_[EndpointKey(to)] = id;
  // Heard looks the peer up by its new endpoint, so id_at_ must be updated first.
  Heard(to, now);
}

std::vector<std::string> TSilentPaths::TakeDue(TTime now) {
  std::vector<std::string> due;
  for (auto& [id, peer] : peers_) {
    if (peer.reported || now - peer.since < kSilentPathAfter) continue;
    // Stays set until Heard clears it or Listed starts the peer afresh, so later rounds skip it.
    peer.reported = true;
    due.push_back(id);
  }
  return due;
}

void TSilentPaths::Clear() {
  peers_.clear();
  id_at_.clear();
}
