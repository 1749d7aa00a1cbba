// What the client knows of each private peer's identity key for the logged-in id: new, the
// one remembered, the one the user verified, or another one. Decides each row's mark and the
// lines the logs get; the coordinator only shows them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Identity.h"
#include "RememberedPeers.h"
#include "uWindowOps.h"

// Today's date as YYYY-MM-DD; tests set their own.
using TToday = std::function<std::string()>;
// The UTC date of the system clock.
std::string UtcToday();

struct TTrustLines {
  std::vector<std::string> server;  // the server log's
  std::vector<std::string> peer;    // the peer log's: what the user must act on
};

class TPeerTrust {
 public:
  explicit TPeerTrust(TToday today = UtcToday);

  // A login: the peers remembered for its id in folder, or kept in memory alone when folder is
  // empty. False (with the line) when the file is refused: private chat stays off.
  bool Open(const std::string& folder, const std::string& own_id, TTrustLines& lines);
  void Close() { peers_.reset(); }

  // A listed private peer: remembered at first sight. A key other than the remembered one is
  // Changed until the user marks the peer verified; the remembered key stays the one compared
  // against, so the warning lasts across runs and a server that swaps keys at one login only
  // is noticed at the next. The first time in a run that a peer shows a given other key, the
  // peer log says so, and a verified peer loses its mark, loudly.
  EUserMark Seen(const std::string& id, const TIdentityKey& key, TTrustLines& lines);
  // The user compared the safety code of this key with the peer (or takes the mark back): the
  // key becomes the remembered one, verified or not.
  void SetVerified(const std::string& id, const TIdentityKey& key, bool verified,
                   TTrustLines& lines);

 private:
  void Save(TTrustLines& lines);

  TToday today_;
  std::optional<TRememberedPeers> peers_;
  std::string own_id_;
  std::set<std::pair<std::string, TIdentityKey>> warned_;  // this run's changed keys, once each
  bool full_logged_ = false;
};
