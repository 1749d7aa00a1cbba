/*
 * Keeps one record per logged-in connection and decides, for each registration datagram, whether
 * the listed endpoint stays, moves at once, moves later or must be checked first. Login creates
 * the record, Register drives it, and the Take methods finish what had to wait once the caller's
 * clock reaches the times the Next methods give. Three time-ordered sets serve as timers; their
 * keys are built from fields of the user, so an entry is erased before the field behind it
 * changes. Leave removes the user from every container.
 */
#include "Registry.h"

#include <algorithm>
#include <utility>

#include "HostResolve.h"

ELogin TRegistry::Login(TConnId conn, const std::string& id, std::uint32_t address) {
  if (id.empty()) return ELogin::EmptyId;
  // char may be signed: without the cast, bytes from 0x80 up, as in UTF-8 names, would compare as
  // negative and be refused.
  if (std::any_of(id.begin(), id.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return ELogin::ControlCharInId;
  if (IdHasBlankAtEnd(id)) return ELogin::BlankAtEnd;
  if (by_id_.contains(id)) return ELogin::IdInUse;
  users_[conn] =
      TUser{id, address, std::nullopt, TTime{}, std::nullopt, TTime{}, std::nullopt, std::nullopt};
  by_id_[id] = conn;
  ++unregistered_;
  return ELogin::Accepted;
}

ERegistration TRegistry::Register(std::string_view id, TEndpoint from, TTime now, TConnId* conn_out,
                                  TEndpoint* other) {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return ERegistration::UnknownId;
  const TConnId conn = it->second;
  if (conn_out) *conn_out = conn;
  TUser& user = users_.at(conn);
  if (user.address != from.address) return ERegistration::AddressMismatch;
  const TTime due = user.changed_at + window_;
  if (user.endpoint == from) {
    user.seen = now;
    if (user.deferred) deferred_.erase({due, conn});
    user.deferred.reset();
    if (user.claim && !user.claim->refused) {
      // The user answered the check from the endpoint in use: the claim is dropped, and the
      // endpoint held against new claims for a while.
      TUser::TClaim& claim = *user.claim;
      if (other) *other = claim.claimed;
      StopChecks(conn, user);
      // due is part of the key, so the old entry goes before the hold gives the claim a new time;
      // erasing after the change would miss it and leave a stale timer.
      claims_.erase({claim.due, conn});
      claim.refused = true;
      claim.due = now + kClaimRefusedHold;
      claims_.emplace(claim.due, conn);
      return ERegistration::ClaimRefused;
    }
    return ERegistration::SameEndpoint;
  }
  // Comes after the branch for the endpoint in use, whose answers must count even while a claim is
  // open. A claim's first datagram only starts the check; it takes another from the same port to
  // set claimed_again.
  if (user.claim) {
    TUser::TClaim& claim = *user.claim;
    if (claim.refused) return ERegistration::Claimed;
    if (claim.claimed == from) {
      claim.claimed_again = true;
    } else {
      // Only the latest claim can be the user's own answer.
      claim.claimed = from;
      claim.claimed_again = false;
    }
    return ERegistration::Claimed;
  }
  // An endpoint last seen at 0 s is checked against a newcomer at 29 s, but at 30 s it counts as
  // quiet and can be replaced without proof.
  if (user.endpoint && now - user.seen < kEndpointInUseWindow) {
    // Built whole and moved in: clang cannot default-construct a nested struct with member
    // initializers inside the optional of its enclosing class.
    user.claim = TUser::TClaim{.claimed = from, .due = now + claim_wait_};
    claims_.emplace(user.claim->due, conn);
    if (kClaimChecks > 1) {
      // With the defaults this is 3 s / 3 = 1 s: the caller asks at 0 s on Challenged,
      // TakeClaimChecks names the user at 1 s and 2 s, and the claim ends at 3 s.
      user.claim->next_check = now + claim_wait_ / kClaimChecks;
      checks_.emplace(*user.claim->next_check, conn);
    }
    if (other) *other = *user.endpoint;
    return ERegistration::Challenged;
  }
  if (user.endpoint && now < due) {
    // One entry per user is enough: the due time stays the same, and a later port just overwrites
    // deferred.
    if (!user.deferred) deferred_.emplace(due, conn);
    user.deferred = from;
    return ERegistration::Deferred;
  }
  SetEndpoint(conn, user, from, now);
  return ERegistration::NewEndpoint;
}

void TRegistry::StopChecks(TConnId conn, TUser& user) {
  if (!user.claim || !user.claim->next_check) return;
  checks_.erase({*user.claim->next_check, conn});
  user.claim->next_check.reset();
}

std::vector<TClaimEnd> TRegistry::TakeClaimEnds(TTime now) {
  std::vector<TClaimEnd> out;
  while (!claims_.empty() && claims_.begin()->first <= now) {
    const TConnId conn = claims_.begin()->second;
    claims_.erase(claims_.begin());
    TUser& user = users_.at(conn);
    StopChecks(conn, user);
    const TUser::TClaim claim = *user.claim;
    user.claim.reset();
    if (claim.refused) continue;
    TClaimEnd end{conn, user.id, *user.endpoint, claim.claimed, claim.claimed_again};
    // The answers came from the new endpoint alone: the router really moved the user. The
    // change limit still holds, so a client that answers from port after port cannot make the
    // server send sets without end.
    if (end.moved) {
      // With the defaults, an endpoint set at 0 s and claimed at 4 s is won at 7 s but listed only
      // at 10 s, by TakeDeferred; the end is still reported as moved.
      if (const TTime due = user.changed_at + window_; now < due) {
        if (!user.deferred) deferred_.emplace(due, conn);
        user.deferred = claim.claimed;
      } else {
        SetEndpoint(conn, user, claim.claimed, now);
      }
    }
    out.push_back(std::move(end));
  }
  return out;
}

std::vector<TConnId> TRegistry::TakeClaimChecks(TTime now) {
  std::vector<TConnId> out;
  while (!checks_.empty() && checks_.begin()->first <= now) {
    const TConnId conn = checks_.begin()->second;
    checks_.erase(checks_.begin());
    TUser::TClaim& claim = *users_.at(conn).claim;
    claim.next_check.reset();
    // checks starts at 1 for the request made on Challenged, so it goes to 2, then 3, and stops.
    // The next time counts from now, so a late call shifts it rather than naming the user twice in
    // a row.
    if (++claim.checks < kClaimChecks) {
      claim.next_check = now + claim_wait_ / kClaimChecks;
      checks_.emplace(*claim.next_check, conn);
    }
    out.push_back(conn);
  }
  return out;
}

std::optional<TTime> TRegistry::NextClaimCheck() const {
  if (checks_.empty()) return std::nullopt;
  return checks_.begin()->first;
}

bool TRegistry::MayHint(TConnId conn, TEndpoint from, TTime now) {
  const auto it = users_.find(conn);
  if (it == users_.end() || !it->second.endpoint || it->second.endpoint == from ||
      it->second.address != from.address || it->second.claim)
    return false;
  TUser& user = it->second;
  // A no leaves hinted alone, so a stream of datagrams cannot push the next yes further away.
  if (user.hinted && now - *user.hinted < kClaimHintInterval) return false;
  user.hinted = now;
  return true;
}

std::optional<TTime> TRegistry::NextClaimEnd() const {
  if (claims_.empty()) return std::nullopt;
  return claims_.begin()->first;
}

std::optional<TEndpoint> TRegistry::EndpointOf(std::string_view id) const {
  const auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return users_.at(it->second).endpoint;
}

void TRegistry::SetEndpoint(TConnId conn, TUser& user, TEndpoint endpoint, TTime now) {
  // Must run before changed_at moves, because the key is built from it.
  if (user.deferred) deferred_.erase({user.changed_at + window_, conn});
  if (!user.endpoint) --unregistered_;
  user.endpoint = endpoint;
  user.changed_at = now;
  user.seen = now;
  user.deferred.reset();
  changed_ = true;
}

std::vector<std::pair<std::string, TEndpoint>> TRegistry::TakeDeferred(TTime now) {
  std::vector<std::pair<std::string, TEndpoint>> taken;
  while (!deferred_.empty() && deferred_.begin()->first <= now) {
    const TConnId conn = deferred_.begin()->second;
    TUser& user = users_.at(conn);
    // SetEndpoint also erases this user's entry from deferred_, which is what moves the loop on.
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
  // The id is taken out first because the record is erased below; the times left in it still build
  // the timer keys.
  std::string id = std::move(it->second.id);
  if (it->second.endpoint)
    changed_ = true;
  else
    --unregistered_;
  if (it->second.deferred) deferred_.erase({it->second.changed_at + window_, conn});
  StopChecks(conn, it->second);
  if (it->second.claim) claims_.erase({it->second.claim->due, conn});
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
    // The address is already in network byte order, as s_addr expects; the port is in host order
    // and prints directly.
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
