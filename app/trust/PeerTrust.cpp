/*
 * Compares the identity key shown for a peer with the one remembered for its id, and answers with
 * a mark and log lines. Open comes first: while peers_ is unset, Seen answers Private and
 * SetVerified does nothing. Seen leaves a remembered key in place; SetVerified is what replaces
 * it. Both save a change at once, and a failed write costs a log line, not the change in memory.
 */
#include "PeerTrust.h"

#include <ctime>

std::string UtcToday() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[11];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return date;
}

TPeerTrust::TPeerTrust(TToday today) : today_(std::move(today)) {}

bool TPeerTrust::Open(const std::string& folder, const std::string& own_id, TTrustLines& lines) {
  full_logged_ = false;
  // Once per run and own id: another login id has peers of its own to be warned about.
  if (own_id != own_id_) warned_.clear();
  own_id_ = own_id;
  if (folder.empty()) {
    // A default list has no path, so its Save writes nothing and each such login starts with no
    // peers.
    peers_.emplace();
    return true;
  }
  TPeersLoad load = TRememberedPeers::Load(folder, own_id);
  if (!load.peers) {
    peers_.reset();
    lines.server.push_back(load.log_line);
    return false;
  }
  peers_.emplace(std::move(*load.peers));
  return true;
}

EUserMark TPeerTrust::Seen(const std::string& id, const TIdentityKey& key, TTrustLines& lines) {
  if (!peers_) return EUserMark::Private;
  const TRememberedPeer* known = peers_->Find(id);
  if (!known) {
    if (!peers_->Put(id, {key, today_(), false})) {
      if (!full_logged_) {
        full_logged_ = true;
        lines.server.push_back("Remembered peers: no room for " + id + ", " +
                               std::to_string(kMaxRememberedPeers) + " are kept already");
      }
      return EUserMark::Private;
    }
    Save(lines);
    return EUserMark::Private;
  }
  if (known->key == key) return known->verified ? EUserMark::Verified : EUserMark::Private;
  // Keyed by id and key: a peer that shows key B, then C, then B again is warned of twice.
  if (warned_.emplace(id, key).second) {
    lines.peer.push_back(id + "'s identity key has changed since " + known->first_seen +
                         ": compare the safety code again");
    if (known->verified) {
      // Only the mark goes: the old key and date are put back, so the new key still counts as
      // Changed.
      TRememberedPeer unmarked = *known;
      unmarked.verified = false;
      peers_->Put(id, unmarked);
      Save(lines);
      lines.peer.push_back("WARNING: " + id +
                           " is no longer marked verified: the key whose code you compared is "
                           "not the one the server gives now");
    }
  }
  return EUserMark::Changed;
}

void TPeerTrust::SetVerified(const std::string& id, const TIdentityKey& key, bool verified,
                             TTrustLines& lines) {
  if (!peers_) return;
  const TRememberedPeer* known = peers_->Find(id);
  TRememberedPeer peer{key, today_(), verified};
  // The date belongs to the key: the same key keeps its first day, another starts today. Read it
  // before Put overwrites the entry known points to.
  if (known && known->key == key) peer.first_seen = known->first_seen;
  if (!peers_->Put(id, peer)) return;
  Save(lines);
  lines.peer.push_back(verified ? id + " is marked verified: you compared the safety code"
                                : id + " is no longer marked verified");
}

void TPeerTrust::Save(TTrustLines& lines) {
  if (const std::string error = peers_->Save(); !error.empty())
    lines.server.push_back("Remembered peers not saved: " + error);
}
