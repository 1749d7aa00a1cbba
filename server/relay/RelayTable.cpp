#include "RelayTable.h"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "HostResolve.h"
#include "PrivateDatagram.h"

TRelayTable::TRelayTable(std::uint16_t first, std::uint16_t last, std::size_t per_address)
    : first_(first),
      last_(last),
      cursor_(first),
      per_address_(per_address),
      mappings_(first, last) {}

TRelayTable::EOpen TRelayTable::Open(TConnId user, const std::string& id,
                                     std::uint32_t login_address, TClock::time_point now,
                                     const std::function<EBind(std::uint16_t)>& bind) {
  if (PortOf(user)) return EOpen::Opened;
  std::size_t& held = ports_of_address_[login_address];
  if (held >= per_address_) return EOpen::AddressFull;
  // From the cursor on, so that a port just given back is the last to be given again: late
  // datagrams meant for its former owner then meet a port nobody owns.
  const std::uint32_t size = std::uint32_t{last_} - first_ + 1;
  // Every port held: users beyond the range would otherwise walk all of it on every set.
  if (by_port_.size() >= size) {
    if (held == 0) ports_of_address_.erase(login_address);
    return EOpen::NoPort;
  }
  for (std::uint32_t i = 0; i < size; ++i) {
    const auto port = static_cast<std::uint16_t>(first_ + (cursor_ - first_ + i) % size);
    if (by_port_.contains(port)) continue;
    const EBind bound = bind(port);
    if (bound == EBind::GiveUp) break;
    if (bound == EBind::PortTaken) continue;
    cursor_ = port == last_ ? first_ : static_cast<std::uint16_t>(port + 1);
    users_.emplace(user,
                   TUser{id, login_address, port, TTokenBucket(kRelayRate, now), false, {}, {}});
    by_port_[port] = user;
    by_id_[id] = user;
    ++held;
    return EOpen::Opened;
  }
  if (held == 0) ports_of_address_.erase(login_address);
  return EOpen::NoPort;
}

std::optional<std::uint16_t> TRelayTable::Close(TConnId user) {
  const auto it = users_.find(user);
  if (it == users_.end()) return std::nullopt;
  const std::uint16_t port = it->second.port;
  if (const auto a = ports_of_address_.find(it->second.login_address);
      a != ports_of_address_.end() && --a->second == 0)
    ports_of_address_.erase(a);
  by_port_.erase(port);
  by_id_.erase(it->second.id);
  users_.erase(it);
  for (auto& [conn, u] : users_)
    if (const std::size_t i = port - first_; i < u.punch_waiting.size()) u.punch_waiting[i] = false;
  mappings_.ForgetUser(user);
  mappings_.ForgetPort(port);
  held_.Forget(user);
  waits_.ForgetUser(user);
  waits_.ForgetPort(port);
  // The port's next owner is another peer: its channels count from 0 again.
  for (auto& [conn, p] : proven_) p.newest.erase(port);
  return port;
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

void TRelayTable::SetEndpoint(TConnId user, TEndpoint endpoint) {
  if (const auto it = users_.find(user); it != users_.end()) it->second.endpoint = endpoint;
}

void TRelayTable::SetSecret(TConnId user, const TRelaySecret& secret) {
  proven_[user] = TProven{secret, {}};
}

std::optional<TRelayTable::TClock::time_point> TRelayTable::NextHeldExpiry() const {
  const auto held = held_.NextExpiry();
  const auto waits = waits_.NextExpiry();
  if (!held || !waits) return held ? held : waits;
  return std::min(*held, *waits);
}

std::vector<std::pair<TConnId, std::size_t>> TRelayTable::TakeUnproven() {
  std::vector<std::pair<TConnId, std::size_t>> out;
  for (const auto& [port, n] : waits_.TakeExpired())
    if (const TConnId owner = OwnerOf(port)) out.emplace_back(owner, n);
  return out;
}

bool TRelayTable::OwnPath(TConnId user, TConnId owner, std::uint16_t port, TEndpoint at) const {
  const auto p = proven_.find(user);
  if (p == proven_.end() || !proven_.contains(owner) || p->second.newest.contains(port))
    return true;
  const TEndpoint endpoint = users_.at(user).endpoint;
  return endpoint.port != 0 && at == endpoint;
}

std::optional<std::uint64_t> TRelayTable::ProvenCounter(TConnId user, std::string_view data) const {
  const auto it = proven_.find(user);
  if (it == proven_.end() || !RelayProofValid(data, it->second.secret)) return std::nullopt;
  return PrivateCounterOf(data);
}

bool TRelayTable::LearnProven(TConnId user, std::uint16_t port, TEndpoint from,
                              std::string_view data, bool sealed, TConnId owner,
                              TClock::time_point now) {
  const TEndpoint endpoint = users_.at(user).endpoint;
  const bool registered = endpoint.port != 0 && from == endpoint;
  const std::optional<TEndpoint> known = mappings_.Towards(user, port);
  if (const auto counter = sealed ? ProvenCounter(user, data) : std::nullopt) {
    auto& newest = proven_.at(user).newest;
    const auto last = newest.find(port);
    const bool fresh = last == newest.end() || *counter > last->second;
    if (!fresh && !registered) return false;
    // A path that plain datagrams taught before the user's first proof here may be a
    // stranger's: what it left waiting in the user's name is dropped. A proven path's is the
    // user's own and stays.
    if (last == newest.end() && known && *known != from) {
      held_.Take(user, owner, now);
      TakePunch(users_.at(user), users_.at(owner).port, now);
    }
    if (fresh) newest[port] = *counter;
    mappings_.Learn(user, port, from, now, true);
    return true;
  }
  if (!registered || known) return false;
  mappings_.Learn(user, port, from, now);
  return true;
}

TConnId TRelayTable::NamedSender(std::string_view id, TEndpoint from, TConnId owner) const {
  if (id.empty()) return 0;
  const auto it = by_id_.find(id);
  // A user's own port has nobody to forward to.
  if (it == by_id_.end() || it->second == owner ||
      users_.at(it->second).login_address != from.address)
    return 0;
  return it->second;
}

bool TRelayTable::LearnNamed(TConnId user, std::uint16_t port, TEndpoint from,
                             TClock::time_point now, ERouter router, TRelayResult& r) {
  const TEndpoint endpoint = users_.at(user).endpoint;
  const bool registered = endpoint.port != 0 && from == endpoint;
  const std::optional<TEndpoint> known = mappings_.Towards(user, port);
  bool outranks = false;
  switch (router) {
    case ERouter::Unknown:
      outranks = registered;
      r.endpoint_holds = !registered && endpoint.port != 0 && known == endpoint;
      break;
    case ERouter::OnePort:
      outranks = registered;
      r.endpoint_holds = !registered;
      break;
    case ERouter::PerDestination:
      break;
  }
  if (r.endpoint_holds ||
      mappings_.Learn(user, port, from, now, outranks) == TRelayMappings::ELearn::InUse)
    return false;
  // What the mapping it replaced sent in the user's name and still waits is not the user's.
  if (outranks && known) held_.Take(user, r.owner, now);
  return true;
}

bool TRelayTable::Charge(TUser& sender, std::size_t bytes, TClock::time_point now,
                         TRelayResult& r) {
  if (sender.budget.Take(static_cast<std::int64_t>(bytes), now)) {
    sender.dropping = false;
    return true;
  }
  r.started_dropping |= !std::exchange(sender.dropping, true);
  return false;
}

ERelay TRelayTable::ForwardKeepalive(TRelayResult& r, TClock::time_point now) {
  TUser& sender = users_.at(r.sender);
  sender.keeps_paths = true;
  if (users_.at(r.owner).keeps_paths) return ERelay::Keepalive;
  const auto to = OwnMappingTowards(r.owner, r.sender, sender.port);
  if (!to) return ERelay::Keepalive;  // nothing is held for it: the next one comes in 15 s
  if (const auto kept = mappings_.KeptOpen(r.owner, sender.port);
      kept && now - *kept < kForwardKeepaliveAfter)
    return ERelay::Keepalive;
  if (!Charge(sender, 0, now, r)) return ERelay::OverRate;
  mappings_.KeepOpen(r.owner, sender.port, now);
  r.from_port = sender.port;
  r.to = *to;
  return ERelay::Forwarded;
}

void TRelayTable::HoldPunch(TUser& sender, std::uint16_t port, TClock::time_point now) {
  // A new round of punches: what the last one left waiting has expired.
  if (now - sender.punch_round >= kHeldFor) {
    sender.punch_waiting.assign(sender.punch_waiting.size(), false);
    sender.punch_round = now;
  }
  const std::size_t i = port - first_;
  if (i >= sender.punch_waiting.size()) sender.punch_waiting.resize(i + 1);
  sender.punch_waiting[i] = true;
}

bool TRelayTable::TakePunch(TUser& sender, std::uint16_t port, TClock::time_point now) {
  const std::size_t i = port - first_;
  if (i >= sender.punch_waiting.size() || !sender.punch_waiting[i]) return false;
  sender.punch_waiting[i] = false;
  return now - sender.punch_round < kHeldFor;
}

TRelayResult TRelayTable::Receive(std::uint16_t port, TEndpoint from, std::string_view data,
                                  TClock::time_point now,
                                  const std::function<ERouter(TConnId)>& router_of) {
  TRelayResult r;
  const auto owner_it = by_port_.find(port);
  if (owner_it == by_port_.end()) return r;
  r.owner = owner_it->second;

  const TSenderName name = SenderNameOf(data);
  std::optional<TClock::time_point> seen_before;
  const TConnId named = NamedSender(name.id, from, r.owner);
  // The sender's plain datagrams that waited for this datagram's proof (kProofWait).
  std::vector<std::string> proven;
  // The datagram is its sender's own punch: its text is the sender's id and the suffix.
  const bool own_punch = name.punch && named != 0;
  // Proofs decide only between two users who answered: towards a peer of the basic protocol
  // the sender has no channel, so it sends no proof there, and its plain punch (from whatever
  // port its router gives that destination) must still teach the path, by the rules for all.
  const bool proves = named && proven_.contains(named) && proven_.contains(r.owner);
  if (named) {
    r.sender = named;
    if (mappings_.Towards(named, port) == from &&
        (!proves || OwnPath(named, r.owner, port, from))) {
      // A known path's datagrams are not proven again: the proof costs a keyed hash over the
      // whole datagram (up to 60 times the forwarding itself), and they teach nothing.
      seen_before = mappings_.Touch(named, port, now);
    } else if (proves) {
      if (!LearnProven(named, port, from, data, name.sealed, r.owner, now)) {
        // The user sends plain datagrams until the owner's key reaches it, which may be after
        // the relay learned that the owner answered: they wait for its proof from their source.
        r.sender = 0;
        r.outcome = !name.sealed && waits_.Wait(named, port, from, data, now) ? ERelay::AwaitsProof
                                                                              : ERelay::Unproven;
        return r;
      }
      r.learned = true;
      TProofWaits::TTaken waited = waits_.Take(named, port, from, now);
      r.unproven_dropped = waited.dropped;
      proven = std::move(waited.proven);
    } else if (!LearnNamed(named, port, from, now, router_of ? router_of(named) : ERouter::Unknown,
                           r)) {
      r.outcome = ERelay::PathInUse;
      return r;
    } else {
      r.learned = true;
    }
  } else if (const TConnId known = mappings_.SenderAt(port, from)) {
    // A path learned before both answered, not yet proven: what names nobody cannot wait for a
    // proof, and may be a stranger's.
    if (!OwnPath(known, r.owner, port, from)) {
      r.outcome = ERelay::Unproven;
      return r;
    }
    r.sender = known;
    seen_before = mappings_.Touch(known, port, now);
  } else {
    r.outcome = ERelay::Stranger;
    return r;
  }

  if (r.learned) {
    // What the owner sent the sender while this mapping was unknown goes now.
    TUser& owner = users_.at(r.owner);
    std::vector<std::string> waiting;
    if (TakePunch(owner, users_.at(r.sender).port, now))
      waiting.push_back(owner.id + std::string(kPunchSuffix));
    for (std::string& d : held_.Take(r.owner, r.sender, now)) waiting.push_back(std::move(d));
    for (std::string& d : waiting) {
      TRelayResult ignored;
      if (Charge(owner, d.size(), now, ignored))
        r.released.push_back(std::move(d));
      else
        ++r.released_over_rate;
    }
  }
  // Whatever becomes of it, it kept the sender's own path towards this port open.
  mappings_.KeepOpen(r.sender, port, now);
  if (data.empty()) {
    r.outcome = ForwardKeepalive(r, now);
    return r;
  }
  // The first punch of a path goes through; the punches of every later set on the same path
  // while it is in use tell the receiver nothing new.
  if (own_punch && !r.learned && seen_before && now - *seen_before < kPathInUseWindow) {
    r.outcome = ERelay::Absorbed;
    return r;
  }
  TUser& sender = users_.at(r.sender);
  const auto to = OwnMappingTowards(r.owner, r.sender, sender.port);
  for (std::string& d : proven) {
    if (!to) {
      if (SenderNameOf(d).punch)
        HoldPunch(sender, users_.at(r.owner).port, now);
      else
        held_.Hold(r.sender, r.owner, d, now);
    } else if (Charge(sender, d.size(), now, r)) {
      r.proven_first.push_back(std::move(d));
    }
  }
  if (!to) {
    if (own_punch) {
      HoldPunch(sender, users_.at(r.owner).port, now);
      r.outcome = ERelay::Held;
    } else {
      r.outcome = held_.Hold(r.sender, r.owner, data, now) ? ERelay::Held : ERelay::PeerNotPunched;
    }
    return r;
  }
  if (!Charge(sender, data.size(), now, r)) {
    r.outcome = ERelay::OverRate;
    return r;
  }
  r.outcome = ERelay::Forwarded;
  r.from_port = sender.port;
  r.to = *to;
  return r;
}

std::string TRelayTable::SetText(const std::vector<TListedUser>& listed, std::uint32_t address,
                                 const std::function<bool(const TListedUser&)>& direct) const {
  in_addr a{};
  a.s_addr = address;
  const std::string relay_host = FormatIPv4(a);
  std::string out;
  for (const TListedUser& u : listed) {
    if (const auto port = PortOf(u.conn); port && !(direct && direct(u))) {
      out += u.id + "\r\n" + relay_host + "\r\n" + std::to_string(*port) + "\r\n";
    } else {
      in_addr own{};
      own.s_addr = u.endpoint.address;
      out += u.id + "\r\n" + FormatIPv4(own) + "\r\n" + std::to_string(u.endpoint.port) + "\r\n";
    }
  }
  return out;
}
