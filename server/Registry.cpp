/*
 * Tracks users through three linked containers: users_ by connection, by_id_ from id to
 * connection, and deferred_ by due time. Login adds a user without an endpoint; Register sets the
 * endpoint or holds a change back, and TakeDeferred applies held changes once due. Leave removes
 * the user from all three. Whatever alters the listed set raises changed_, which TakeChanged reads
 * and clears.
 */
#include "Registry.h"

#include <algorithm>
#include <utility>

#include "HostResolve.h"

ELogin TRegistry::Login(TConnId conn, const std::string& id, std::uint32_t address) {
  if (id.empty()) return ELogin::EmptyId;
  if (std::any_of(id.begin(), id.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return ELogin::ControlCharInId;
  if (by_id_.contains(id)) return ELogin::IdInUse;
  users_[conn] = TUser{id, address, std::nullopt, TTime{}, std::nullopt};
  by_id_[id] = conn;
  return ELogin::Accepted;
}

ERegistration TRegistry::Register(std::string_view id, TEndpoint from, TTime now) {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return ERegistration::UnknownId;
  TUser& user = users_.at(it->second);
  if (user.address != from.address) return ERegistration::AddressMismatch;
  const TTime due = user.changed_at + window_;
  // Going back to the current endpoint cancels a waiting change: with A listed and B held back, a
  // repeat from A leaves A in place.
  if (user.endpoint == from) {
    if (user.deferred) deferred_.erase({due, it->second});
    user.deferred.reset();
    return ERegistration::SameEndpoint;
  }
  if (user.endpoint && now < due) {
    // Later changes replace the endpoint but keep the due time. With A set at 0 s and a 10 s
    // window, B at 3 s and C at 7 s lead to C being taken at 10 s.
    if (!user.deferred) deferred_.emplace(due, it->second);
    user.deferred = from;
    return ERegistration::Deferred;
  }
  SetEndpoint(it->second, user, from, now);
  return ERegistration::NewEndpoint;
}

void TRegistry::SetEndpoint(TConnId conn, TUser& user, TEndpoint endpoint, TTime now) {
  // The entry's key is built from the old changed_at, so it must be erased before that time is
  // overwritten; otherwise a stale entry would stay in deferred_.
  if (user.deferred) deferred_.erase({user.changed_at + window_, conn});
  user.endpoint = endpoint;
  user.changed_at = now;
  user.deferred.reset();
  changed_ = true;
}

std::vector<std::pair<std::string, TEndpoint>> TRegistry::TakeDeferred(TTime now) {
  std::vector<std::pair<std::string, TEndpoint>> taken;
  while (!deferred_.empty() && deferred_.begin()->first <= now) {
    const TConnId conn = deferred_.begin()->second;
    TUser& user = users_.at(conn);
    // Also erases the entry at the front of deferred_, which is what moves this loop on. The
    // endpoint is passed by value, so resetting deferred inside does no harm.
    SetEndpoint(conn, user, *user.deferred, now);
    taken.emplace_back(user.id, *user.endpoint);
  }
  return taken;
}

std::optional<TTime> TRegistry::NextDeferred() const {
  if (deferred_.empty()) return std::nullopt;
  return deferred_.begin()->first;
}

std::optional<std::string> TRegistry::Leave(TConnId conn) {
  const auto it = users_.find(conn);
  if (it == users_.end()) return std::nullopt;
  std::string id = std::move(it->second.id);
  // A user without an endpoint was not in the set, so its leaving changes nothing for the others.
  if (it->second.endpoint) changed_ = true;
  // Without this, TakeDeferred would later look up a connection that is gone, and at() would
  // throw.
  if (it->second.deferred) deferred_.erase({it->second.changed_at + window_, conn});
  by_id_.erase(id);
  users_.erase(it);
  return id;
}

bool TRegistry::TakeChanged() {
  return std::exchange(changed_, false);
}

std::string TRegistry::SetText() const {
  std::string out;
  for (const auto& [conn, user] : users_) {
    if (!user.endpoint) continue;
    in_addr a{};
    a.s_addr = user.endpoint->address;
    out += user.id + "\r\n" + FormatIPv4(a) + "\r\n" + std::to_string(user.endpoint->port) + "\r\n";
  }
  return out;
}

std::vector<TConnId> TRegistry::Listed() const {
  std::vector<TConnId> out;
  for (const auto& [conn, user] : users_)
    if (user.endpoint) out.push_back(conn);
  return out;
}

std::vector<TListedUser> TRegistry::ListedUsers() const {
  std::vector<TListedUser> out;
  for (const auto& [conn, user] : users_)
    if (user.endpoint) out.push_back(TListedUser{conn, user.id, user.address, *user.endpoint});
  return out;
}

bool TRegistry::HasEndpoint(TConnId conn) const {
  const auto it = users_.find(conn);
  return it != users_.end() && it->second.endpoint.has_value();
}
