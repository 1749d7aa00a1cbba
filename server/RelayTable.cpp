/*
 * Gives each relay user a port and decides where a datagram arriving at such a port goes next. A
 * port stands for its owner: others send to it to reach that user. Receive learns a sender's
 * source from its punch, recognizes later datagrams by that source, and forwards once both users
 * have punched each other's ports. Each user's mapped (sender to source) and by_source (source to
 * sender) mirror each other and must change together. This class opens no socket: Open binds
 * through a callback, and Receive returns the decision as a result.
 */
#include "RelayTable.h"

#include <netinet/in.h>

#include <utility>

#include "HostResolve.h"

namespace {

std::uint64_t SourceKey(TEndpoint e) {
  // Address and port share one key without overlap: address 0x0100007F and port 0x1388 give
  // 0x0100007F1388. The address is widened first, or the shift would lose its upper half.
  return (std::uint64_t{e.address} << 16) | e.port;
}

}  // namespace

TRelayTable::TRelayTable(std::uint16_t first, std::uint16_t last)
    : first_(first), last_(last), cursor_(first) {}

std::optional<std::uint16_t> TRelayTable::Open(TConnId user, const std::string& id,
                                               std::uint32_t login_address, TClock::time_point now,
                                               const std::function<EBind(std::uint16_t)>& bind) {
  // A user who already has a port gets the same one back, so calling this again is harmless.
  if (const auto port = PortOf(user)) return port;
  // From the cursor on, so that a port just given back is the last to be given again: late
  // datagrams meant for its former owner then meet a port nobody owns.
  const std::uint32_t size = std::uint32_t{last_} - first_ + 1;
  for (std::uint32_t i = 0; i < size; ++i) {
    // Wraps at the end of the range, trying each port at most once: with 40000-40002 and the
    // cursor at 40002, the order is 40002, 40000, 40001.
    const auto port = static_cast<std::uint16_t>(first_ + (cursor_ - first_ + i) % size);
    if (by_port_.contains(port)) continue;
    const EBind bound = bind(port);
    // PortTaken moves on to the next port, while GiveUp ends the search. Nothing is stored before
    // a bind succeeds, so a failed Open leaves the table and the cursor as they were.
    if (bound == EBind::GiveUp) return std::nullopt;
    if (bound == EBind::PortTaken) continue;
    cursor_ = port == last_ ? first_ : static_cast<std::uint16_t>(port + 1);
    users_.emplace(user,
                   TUser{id, login_address, port, TTokenBucket(kRelayRate, now), false, {}, {}});
    by_port_[port] = user;
    by_id_[id] = user;
    return port;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> TRelayTable::Close(TConnId user) {
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  const std::uint16_t port = it->second.port;
  by_port_.erase(port);
  by_id_.erase(it->second.id);
  users_.erase(it);
  // The others must forget this user as a sender: Receive would otherwise find its id by source
  // and at() would throw.
  for (auto& [conn, owner] : users_) Unmap(owner, user);
  return port;
}

void TRelayTable::Unmap(TUser& owner, TConnId sender) {
  const auto m = owner.mapped.find(sender);
  if (m == owner.mapped.end()) return;
  // The source key is read from the mapped entry, so that entry has to be erased last.
  owner.by_source.erase(SourceKey(m->second));
  owner.mapped.erase(m);
}

std::optional<std::uint16_t> TRelayTable::PortOf(TConnId user) const {
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second.port;
}

std::optional<std::string_view> TRelayTable::IdOf(TConnId user) const {
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  return it->second.id;
}

std::vector<TConnId> TRelayTable::Users() const {
  std::vector<TConnId> out;
  for (const auto& [conn, user] : users_) out.push_back(conn);
  return out;
}

// Finds the user named in front of the punch suffix, or returns 0 for nobody, so 0 must not be
// used as a connection id. The source address must be the one that user logged in from; the port
// may differ, as a router can choose another for each destination.
TConnId TRelayTable::PunchSender(std::string_view data, TEndpoint from, TConnId owner) const {
  if (!data.ends_with(kPunchSuffix)) return 0;
  const auto it = by_id_.find(data.substr(0, data.size() - kPunchSuffix.size()));
  // A user's own port has nobody to forward to.
  if (it == by_id_.end() || it->second == owner) return 0;
  return users_.at(it->second).login_address == from.address ? it->second : 0;
}

TRelayResult TRelayTable::Receive(std::uint16_t port, TEndpoint from, std::string_view data,
                                  TClock::time_point now) {
  TRelayResult r;
  const auto owner_it = by_port_.find(port);
  if (owner_it == by_port_.end()) return r;
  r.owner = owner_it->second;
  TUser& owner = users_.at(r.owner);

  if (const TConnId punch = PunchSender(data, from, r.owner)) {
    r.sender = punch;
    const auto old = owner.mapped.find(punch);
    if (old == owner.mapped.end() || !(old->second == from)) {
      // Removes the sender's former source first, so that datagrams from there no longer count as
      // this user's.
      Unmap(owner, punch);
      // Whoever held this source before (the same router, another user) loses it.
      if (const auto held = owner.by_source.find(SourceKey(from)); held != owner.by_source.end())
        Unmap(owner, held->second);
      owner.mapped[punch] = from;
      owner.by_source[SourceKey(from)] = punch;
      r.learned = true;
    }
  } else if (const auto known = owner.by_source.find(SourceKey(from));
             known != owner.by_source.end()) {
    // Ordinary data names no sender; the source learned from an earlier punch identifies it.
    r.sender = known->second;
  } else {
    r.outcome = ERelay::Stranger;
    return r;
  }

  // An empty datagram from a known sender ends here, without using up any of the sender's budget.
  if (data.empty()) {
    r.outcome = ERelay::Keepalive;
    return r;
  }
  TUser& sender = users_.at(r.sender);
  // Looks up where the owner punched from when it sent to the sender's port. If Ann owns 40000 and
  // Bob 40001, Bob's datagram to 40000 leaves from 40001 towards the source Ann used to punch
  // 40001. A punch takes this path too and is forwarded like data.
  const auto back = sender.mapped.find(r.owner);
  if (back == sender.mapped.end()) {
    r.outcome = ERelay::PeerNotPunched;
    return r;
  }
  // The budget belongs to the sender, so its traffic to all peers draws on the same one.
  if (!sender.budget.Take(static_cast<std::int64_t>(data.size()), now)) {
    r.outcome = ERelay::OverRate;
    // exchange returns the earlier flag, so started_dropping is true for the first datagram
    // dropped in a row and false for those after it, until one is forwarded again.
    r.started_dropping = !std::exchange(sender.dropping, true);
    return r;
  }
  sender.dropping = false;
  r.outcome = ERelay::Forwarded;
  r.from_port = sender.port;
  r.to = back->second;
  return r;
}

std::string TRelayTable::SetText(const std::vector<TListedUser>& listed,
                                 std::uint32_t address) const {
  in_addr a{};
  a.s_addr = address;
  const std::string host = FormatIPv4(a);
  std::string out;
  // Listed users without a relay port are left out of the text.
  for (const TListedUser& u : listed)
    if (const auto port = PortOf(u.conn))
      out += u.id + "\r\n" + host + "\r\n" + std::to_string(*port) + "\r\n";
  return out;
}
