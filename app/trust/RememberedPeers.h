// The peers' identity keys as this login id first saw them, kept in the data folder
// (peers-<hex id>, mode 0600) so that a key swapped at a later login is noticed.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "Identity.h"

// A hostile server can list a new id with every set, and each one seen is remembered: 10,000
// is ten full sets of strangers, far above any real circle of peers, and keeps the file near
// 1 MB. A peer beyond it is not remembered (it is seen as new at each run).
inline constexpr std::size_t kMaxRememberedPeers = 10'000;

struct TRememberedPeer {
  TIdentityKey key{};
  std::string first_seen;  // YYYY-MM-DD, UTC
  bool verified = false;
};

struct TPeersLoad;

class TRememberedPeers {
 public:
  // Kept in memory only: nothing is read or written (a client without a data folder).
  TRememberedPeers() = default;
  // folder/peers-<hex own_id>; a missing file is an empty list.
  static TPeersLoad Load(const std::string& folder, const std::string& own_id);

  const TRememberedPeer* Find(const std::string& id) const;
  // False when the bound leaves no room for a new id.
  bool Put(const std::string& id, const TRememberedPeer& peer);
  // Writes the whole list at once; returns the error's text, or empty.
  std::string Save() const;

 private:
  std::string path_;
  std::map<std::string, TRememberedPeer> peers_;
};

struct TPeersLoad {
  std::optional<TRememberedPeers> peers;  // none: refused, private chat stays off
  std::string log_line;                   // why it was refused
};
