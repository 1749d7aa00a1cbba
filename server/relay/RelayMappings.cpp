/*
 * Remembers from which endpoint each user reaches each relay port. A user has one common mapping,
 * valid at the ports marked in known, and own mappings for ports where it shows another endpoint.
 * Learn records them, Towards finds the way to a user, and SenderAt goes from an endpoint back to
 * the user through by_own_ and by_common_. These two indexes must change together with users_,
 * which SetCommon, DropOwn, Learn and ForgetUser see to.
 */
#include "RelayMappings.h"

bool TRelayMappings::Known(const TUser& u, std::uint16_t port) const {
  // For a port below first_ this wraps to a huge index, which the test on the port itself then
  // rejects.
  const std::size_t i = port - first_;
  return port >= first_ && port <= last_ && i < u.known.size() && u.known[i];
}

void TRelayMappings::SetKnown(TUser& u, std::uint16_t port, bool on) {
  if (port < first_ || port > last_) return;
  const std::size_t i = port - first_;
  if (i >= u.known.size()) {
    // Ports past the end already count as unknown, so only marking one as known grows the vector.
    if (!on) return;
    u.known.resize(i + 1);
  }
  u.known[i] = on;
}

TRelayMappings::TMapping* TRelayMappings::Find(TUser& u, std::uint16_t port) {
  if (!Known(u, port)) return nullptr;
  // An own mapping hides the common one at its port; Towards and SenderAt follow the same rule.
  if (const auto it = u.own.find(port); it != u.own.end()) return &it->second;
  return u.common ? &*u.common : nullptr;
}

std::optional<TEndpoint> TRelayMappings::Towards(TConnId user, std::uint16_t port) const {
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  const TUser& u = it->second;
  if (!Known(u, port)) return std::nullopt;
  if (const auto own = u.own.find(port); own != u.own.end()) return own->second.at;
  if (u.common) return u.common->at;
  return std::nullopt;
}

TConnId TRelayMappings::SenderAt(std::uint16_t port, TEndpoint from) const {
  if (const auto it = by_own_.find(OwnKey(port, from)); it != by_own_.end()) {
    const TUser& u = users_.at(it->second);
    if (const auto own = u.own.find(port); own != u.own.end() && own->second.at == from)
      return it->second;
  }
  const auto it = by_common_.find(Key(from));
  if (it == by_common_.end()) return 0;
  const TUser& u = users_.at(it->second);
  // The common mapping is this user's path to port only once seen there.
  return Known(u, port) && !u.own.contains(port) ? it->second : 0;
}

void TRelayMappings::DropOwn(TUser& u, std::uint16_t port) {
  const auto it = u.own.find(port);
  if (it == u.own.end()) return;
  // The index key is built from the mapping, so the index entry goes first.
  by_own_.erase(OwnKey(port, it->second.at));
  u.own.erase(it);
}

void TRelayMappings::SetCommon(TConnId id, TUser& u, TEndpoint at, TTime now) {
  if (u.common) {
    by_common_.erase(Key(u.common->at));
    // What was known through the old common mapping is not known any more.
    u.known.assign(u.known.size(), false);
    for (const auto& [port, m] : u.own) SetKnown(u, port, true);
  }
  u.common = TMapping{at, now};
  by_common_[Key(at)] = id;
}

// Say a user is first seen at port 4001 from X: X becomes its common mapping. Seen at 4002 from X,
// that port is merely marked known. Seen at 4003 from Y while X is in recent use, it gets an own
// mapping there; had X been quiet for kPathInUseWindow, Y would become common, and 4001 and 4002
// unknown until seen again.
TRelayMappings::ELearn TRelayMappings::Learn(TConnId user, std::uint16_t port, TEndpoint from,
                                             TTime now, bool outranks) {
  TUser& u = users_[user];
  if (TMapping* m = Find(u, port)) {
    if (m->at == from) {
      // If m is the common mapping, this keeps it fresh for all ports that use it.
      m->seen = now;
      return ELearn::Same;
    }
    if (!outranks && now - m->seen < kPathInUseWindow) return ELearn::InUse;
  }
  // Without this an old own mapping would hide a new common one, and its key would linger in
  // by_own_.
  DropOwn(u, port);
  // The first mapping, or the common one gone quiet: a router that keeps one port for every
  // destination has moved the user, and `from` is its new port for all of them.
  if (!u.common || u.common->at == from || now - u.common->seen >= kPathInUseWindow) {
    if (!u.common || !(u.common->at == from)) SetCommon(user, u, from, now);
    u.common->seen = now;
  } else {
    u.own[port] = TMapping{from, now};
    by_own_[OwnKey(port, from)] = user;
  }
  SetKnown(u, port, true);
  return ELearn::Learned;
}

// Returns the time before this call, so that the caller can tell how long the path had been quiet.
std::optional<TRelayMappings::TTime> TRelayMappings::Touch(TConnId user, std::uint16_t port,
                                                           TTime now) {
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  TMapping* m = Find(it->second, port);
  if (!m) return std::nullopt;
  const TTime before = m->seen;
  m->seen = now;
  return before;
}

void TRelayMappings::KeepOpen(TConnId user, std::uint16_t port, TTime now) {
  const auto it = users_.find(user);
  if (it == users_.end() || port < first_ || port > last_) return;
  std::vector<TTime>& kept = it->second.kept;
  const std::size_t i = port - first_;
  // Skipped slots get kNever, which KeptOpen reports as nullopt: keeping first_ + 2 open on an
  // empty vector makes three slots, the first two kNever.
  if (i >= kept.size()) kept.resize(i + 1, kNever);
  kept[i] = now;
}

std::optional<TRelayMappings::TTime> TRelayMappings::KeptOpen(TConnId user,
                                                              std::uint16_t port) const {
  const auto it = users_.find(user);
  if (it == users_.end() || port < first_) return std::nullopt;
  const std::vector<TTime>& kept = it->second.kept;
  const std::size_t i = port - first_;
  if (i >= kept.size() || kept[i] == kNever) return std::nullopt;
  return kept[i];
}

void TRelayMappings::ForgetUser(TConnId user) {
  const auto it = users_.find(user);
  if (it == users_.end()) return;
  TUser& u = it->second;
  if (u.common) by_common_.erase(Key(u.common->at));
  for (const auto& [port, m] : u.own) by_own_.erase(OwnKey(port, m.at));
  users_.erase(it);
}

// Only ports reached from `from` carry over, all under `to` as the common mapping. With X common
// at 4001 and 4002 and Y own at 4003, a move from X to Z leaves 4001 and 4002 at Z and 4003
// unknown.
void TRelayMappings::Moved(TConnId user, TEndpoint from, TEndpoint to, TTime now) {
  const auto it = users_.find(user);
  if (it == users_.end()) return;
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < it->second.known.size(); ++i)
    if (const auto port = static_cast<std::uint16_t>(first_ + i); Towards(user, port) == from)
      ports.push_back(port);
  // The ports had to be collected before this, which wipes the user's mappings and kept times. If
  // none matched, the user stays forgotten.
  ForgetUser(user);
  if (ports.empty()) return;
  TUser& u = users_[user];
  SetCommon(user, u, to, now);
  for (const std::uint16_t port : ports) SetKnown(u, port, true);
}

// Clears the port for every user, so that its next owner inherits no paths; common mappings stay
// for the other ports.
void TRelayMappings::ForgetPort(std::uint16_t port) {
  for (auto& [id, u] : users_) {
    DropOwn(u, port);
    SetKnown(u, port, false);
    if (const std::size_t i = port - first_; port >= first_ && i < u.kept.size())
      u.kept[i] = kNever;
  }
}
