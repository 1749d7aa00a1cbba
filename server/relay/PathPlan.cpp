#include "PathPlan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <unordered_set>

#include "Wire.h"

namespace {

// Views that do not depend on the recipient's address; a shared address is a view of its own.
constexpr std::uint64_t kViewRelayed = 0;
constexpr std::uint64_t kViewAllDirect = 1;
constexpr std::uint64_t kViewServerHost = 2;
constexpr std::uint64_t kViewOwnAddress = 3;
constexpr std::uint64_t kViewSharedAddress = 4;  // | address << 8

}  // namespace

bool TPathPlan::OnServerHost(std::uint32_t address) {
  return (ntohl(address) >> 24) == 127;
}

TPathPlan::TPair TPathPlan::PairOf(const TUser& a, TConnId a_id, const TUser& b,
                                   TConnId b_id) const {
  // Without the relay only the direct path can carry their chat.
  if (a.cls == EClass::NoRelay) return {EPath::Direct, ECause::NoRelay, a_id};
  if (b.cls == EClass::NoRelay) return {EPath::Direct, ECause::NoRelay, b_id};
  const bool a_host = OnServerHost(a.endpoint.address);
  if (a_host != OnServerHost(b.endpoint.address))
    return {EPath::Relayed, ECause::ServerHost, a_host ? a_id : b_id};
  if (!a_host && a.endpoint.address == b.endpoint.address)
    return {EPath::Relayed, ECause::SharedAddress, a_id, b_id};
  if (a.cls == EClass::PerDestination) return {EPath::Relayed, ECause::PerDestination, a_id};
  if (b.cls == EClass::PerDestination) return {EPath::Relayed, ECause::PerDestination, b_id};
  if (a.cls == EClass::Pending) return {EPath::Relayed, ECause::Undecided, a_id};
  if (b.cls == EClass::Pending) return {EPath::Relayed, ECause::Undecided, b_id};
  return {EPath::Direct, ECause::None};
}

std::vector<TPathPlan::TProbe> TPathPlan::Sync(
    const std::vector<TListedUser>& listed,
    const std::function<std::optional<std::uint16_t>(TConnId)>& port_of, TTime now) {
  std::unordered_set<TConnId> present;
  for (const TListedUser& u : listed) present.insert(u.conn);
  std::erase_if(users_, [&](const auto& entry) { return !present.contains(entry.first); });
  std::erase_if(order_, [&](TConnId c) { return !present.contains(c); });

  // Who moved or got a port is decided again; newcomers are decided with every pair below.
  std::vector<TConnId> added;
  std::vector<TConnId> opened;  // ports the users' next sets list anew
  for (const TListedUser& u : listed) {
    const std::optional<std::uint16_t> port = port_of(u.conn);
    const auto it = users_.find(u.conn);
    if (it == users_.end()) {
      TUser& x = users_[u.conn];
      x.id = u.id;
      x.endpoint = u.endpoint;
      x.port = port;
      x.cls = port ? EClass::Pending : EClass::NoRelay;
      x.decided = now;
      added.push_back(u.conn);
      if (port) opened.push_back(u.conn);
      continue;
    }
    const TUser& x = it->second;
    if (x.endpoint == u.endpoint && x.port == port) continue;
    const bool view_changes = x.cls == EClass::Direct || x.cls == EClass::NoRelay;
    Change(
        u.conn,
        [&](TUser& v) {
          // Probed now from its new endpoint; reprobed later only if that leaves it relayed.
          v.was_direct = v.was_direct || v.cls == EClass::Direct;
          v.reprobe_at.reset();
          v.retry_at.reset();
          v.endpoint = u.endpoint;
          v.port = port;
          v.cls = port ? EClass::Pending : EClass::NoRelay;
          v.decided = now;
          v.probe_port.reset();
          v.evidence_deadline.reset();
          v.direct_at.reset();
          // Its set now lists relay ports where it listed endpoints: it punches them anew.
          v.fresh = v.fresh || view_changes;
        },
        now);
    if (port && view_changes) opened.push_back(u.conn);
  }
  for (const TConnId c : added) order_.push_back(c);
  per_address_.clear();
  std::unordered_set<std::uint16_t> ports;
  for (const TConnId c : order_) {
    const TUser& x = users_.at(c);
    if (!OnServerHost(x.endpoint.address)) ++per_address_[x.endpoint.address];
    if (x.port) ports.insert(*x.port);
  }

  // The pairs a newcomer forms that the addresses or a missing relay port decide at once; each
  // with the users listed before it (newcomers come last in the order). A burst of logins makes
  // this quadratic: the users are looked up once, not per pair.
  if (!added.empty()) {
    std::vector<const TUser*> listed_users;
    listed_users.reserve(order_.size());
    for (const TConnId c : order_) listed_users.push_back(&users_.at(c));
    for (std::size_t j = order_.size() - added.size(); j < order_.size(); ++j) {
      const TUser& b = *listed_users[j];
      std::size_t over = 0;
      for (std::size_t i = 0; i < j; ++i) {
        const TPair p = PairOf(*listed_users[i], order_[i], b, order_[j]);
        if (p.cause != ECause::Undecided && !LogPair(*listed_users[i], b, p, now)) ++over;
      }
      CountOver(b.id, over, now);
    }
  }

  std::vector<TProbe> probes;
  for (const TConnId c : order_) {
    TUser& x = users_.at(c);
    // Its probe's port closed before its punch came: a newcomer's port may serve instead.
    if (x.probe_port && !ports.contains(*x.probe_port)) x.probe_port.reset();
    // Decided again by a report: relayed without a probe until its reprobe, so that the
    // evidence its router gave before cannot take it back to direct at once.
    const bool held = x.reprobe_at && *x.reprobe_at > now;
    if (x.cls == EClass::Pending && held && !x.reached_relay && !x.evidence_deadline)
      x.evidence_deadline = now + kRelayEvidenceWait;
    if (x.cls == EClass::Pending && !x.probe_port && !held) {
      if (const auto port = ProbePortFor(c, opened)) {
        probes.push_back({*port, x.endpoint});
        x.probe_port = port;
        if (!x.reached_relay && !x.evidence_deadline)
          x.evidence_deadline = now + kRelayEvidenceWait;
      }
    }
    x.fresh = false;
    x.reprobe = false;
  }
  // The sets built after this show every change made here.
  changed_ = false;
  return probes;
}

std::optional<std::uint16_t> TPathPlan::ProbePortFor(TConnId id,
                                                     const std::vector<TConnId>& opened) const {
  // A port the user is about to punch for the first time: any relayed peer's when its whole
  // set is new to it, else a newcomer's.
  // A reprobe: any relayed peer's port, which the user keeps open with its keepalives.
  const TUser& x = users_.at(id);
  for (const TConnId y : x.fresh || x.reprobe ? order_ : opened) {
    if (y == id) continue;
    const TUser& v = users_.at(y);
    if (v.port && v.cls != EClass::NoRelay) return v.port;
  }
  return std::nullopt;
}

void TPathPlan::Change(TConnId id, const std::function<void(TUser&)>& apply, TTime now) {
  TUser& x = users_.at(id);
  std::vector<TPair> before;
  before.reserve(order_.size());
  for (const TConnId y : order_)
    before.push_back(y == id ? TPair{} : PairOf(x, id, users_.at(y), y));
  apply(x);
  changed_ = true;
  std::size_t over = 0;
  for (std::size_t i = 0; i < order_.size(); ++i) {
    if (order_[i] == id) continue;
    const TUser& y = users_.at(order_[i]);
    const TPair after = PairOf(x, id, y, order_[i]);
    const TPair& was = before[i];
    // A path is logged when decided and whenever it changes; not while it waits.
    const bool decided = was.cause == ECause::Undecided && after.cause != ECause::Undecided;
    if (after.path == was.path && !decided) continue;
    if (!LogPair(x, y, after, now)) ++over;
  }
  CountOver(x.id, over, now);
}

bool TPathPlan::RoomForLine(TTime now) {
  if (!interval_start_ || now - *interval_start_ >= log_interval_) {
    interval_start_ = now;
    lines_in_interval_ = 0;
  }
  return lines_in_interval_ < kPathLinesPerInterval;
}

bool TPathPlan::LogLine(std::string line, TTime now) {
  if (!RoomForLine(now)) return false;
  ++lines_in_interval_;
  lines_.push_back(std::move(line));
  return true;
}

bool TPathPlan::LogPair(const TUser& a, const TUser& b, const TPair& p, TTime now) {
  // Checked first, so that a line over the bound is not even built.
  return RoomForLine(now) &&
         LogLine("path " + Quoted(a.id) + " - " + Quoted(b.id) + ": " + Describe(p), now);
}

void TPathPlan::CountOver(const std::string& id, std::size_t over, TTime now) {
  if (over > 0) summed_.Add("paths decided or changed, not logged one by one", id, now, over);
}

std::string TPathPlan::Describe(const TPair& p) const {
  const auto id = [&](TConnId c) {
    const auto it = users_.find(c);
    return Quoted(it == users_.end() ? std::string() : it->second.id);
  };
  switch (p.cause) {
    case ECause::None:
      return "direct";
    case ECause::NoRelay:
      return users_.at(p.who).port ? "direct, " + id(p.who) + " cannot reach the relay"
                                   : "direct, " + id(p.who) + " has no relay port";
    case ECause::SharedAddress:
      return "relayed, " + id(p.who) + " and " + id(p.other) + " share one public address";
    case ECause::ServerHost:
      return "relayed, " + id(p.who) + " is on the server's own host";
    case ECause::PerDestination:
      return "relayed, " + id(p.who) + "'s router gives each destination its own " +
             (users_.at(p.who).other_address ? "address" : "port");
    case ECause::Undecided:
      return "relayed, " + id(p.who) + " is decided again";
  }
  return {};
}

TPathPlan::EClass TPathPlan::ClassOf(TConnId user) const {
  const auto it = users_.find(user);
  return it == users_.end() ? EClass::Pending : it->second.cls;
}

std::uint64_t TPathPlan::ViewOf(TConnId recipient) const {
  const auto it = users_.find(recipient);
  if (it == users_.end()) return kViewRelayed;
  const TUser& x = it->second;
  switch (x.cls) {
    case EClass::NoRelay:
      return kViewAllDirect;
    case EClass::Direct:
      if (OnServerHost(x.endpoint.address)) return kViewServerHost;
      if (const auto n = per_address_.find(x.endpoint.address);
          n != per_address_.end() && n->second > 1)
        return kViewSharedAddress | (std::uint64_t{x.endpoint.address} << 8);
      return kViewOwnAddress;
    default:
      return kViewRelayed;
  }
}

bool TPathPlan::ListedDirect(std::uint64_t view, TConnId listed) const {
  const auto it = users_.find(listed);
  if (it == users_.end()) return false;
  const TUser& y = it->second;
  if (view == kViewAllDirect || y.cls == EClass::NoRelay) return true;
  if (view == kViewRelayed || y.cls != EClass::Direct) return false;
  const bool host = OnServerHost(y.endpoint.address);
  if (view == kViewServerHost) return host;
  if (host) return false;
  // The recipient's own entry in a view of its own address reads as the others read it.
  return view == kViewOwnAddress || y.endpoint.address != static_cast<std::uint32_t>(view >> 8);
}

bool TPathPlan::Direct(TConnId a, TConnId b) const {
  const auto x = users_.find(a);
  const auto y = users_.find(b);
  return x != users_.end() && y != users_.end() &&
         PairOf(x->second, a, y->second, b).path == EPath::Direct;
}

TPairCounts TPathPlan::Pairs() const {
  const auto pairs = [](std::size_t n) { return n * (n - (n > 0)) / 2; };
  // A pair is direct when either side cannot use the relay, or when both are Direct and on
  // the server's host together, or both elsewhere behind different addresses (see PairOf).
  std::size_t no_relay = 0;
  std::size_t direct_on_host = 0;
  std::unordered_map<std::uint32_t, std::size_t> direct_elsewhere;
  for (const TConnId c : order_) {
    const TUser& u = users_.at(c);
    if (u.cls == EClass::NoRelay)
      ++no_relay;
    else if (u.cls == EClass::Direct && OnServerHost(u.endpoint.address))
      ++direct_on_host;
    else if (u.cls == EClass::Direct)
      ++direct_elsewhere[u.endpoint.address];
  }
  const std::size_t all = pairs(order_.size());
  std::size_t direct = all - pairs(order_.size() - no_relay) + pairs(direct_on_host);
  std::size_t elsewhere = 0;
  for (const auto& [address, n] : direct_elsewhere) {
    elsewhere += n;
    direct -= pairs(n);
  }
  direct += pairs(elsewhere);
  return {direct, all - direct};
}

bool TPathPlan::MayForward(TConnId from, TConnId to, TTime now) const {
  const auto a = users_.find(from);
  const auto b = users_.find(to);
  if (a == users_.end() || b == users_.end()) return true;
  if (PairOf(a->second, from, b->second, to).path == EPath::Relayed) return true;
  return now - std::max(a->second.decided, b->second.decided) < kDirectGrace;
}

std::vector<std::string> TPathPlan::TakeLines(TTime now, bool all) {
  std::vector<std::string> out = std::move(lines_);
  lines_.clear();
  for (std::string& line : summed_.TakeSummaries("", now, all)) out.push_back(std::move(line));
  return out;
}
