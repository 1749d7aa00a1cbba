/*
 * Binds a UDP socket per listed user, passes each datagram that arrives to table_, and sends on
 * what the table's result asks for. Sync brings ports and sockets in line with the list of users,
 * and Receive then runs from the event loop for each readable port. plan_ exists only when paths
 * are chosen per pair; nearly every difference between the two modes hangs on whether it is set.
 * Refusals and drops go into log_, which RunTimer empties into log lines. A port in sockets_ is
 * both bound and registered with the loop, and OpenSocket and CloseUser keep it so.
 */
#include "Relay.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "HostResolve.h"
#include "Log.h"
#include "RelayJournal.h"
#include "ServerSockets.h"
#include "Wire.h"

namespace {

// Per relay socket and loop turn, so that a flood at one port cannot starve the others.
constexpr int kMaxDatagramsPerTurn = 64;
constexpr std::string_view kPrefix = "relay: ";

// What the plan's class of a user tells the table of its router.
ERouter RouterOf(TPathPlan::EClass c) {
  switch (c) {
    case TPathPlan::EClass::Direct:
      return ERouter::OnePort;
    case TPathPlan::EClass::PerDestination:
      return ERouter::PerDestination;
    default:
      return ERouter::Unknown;
  }
}

}  // namespace

TRelay::TRelay(TEventLoop& loop, const TRelaySettings& settings)
    : loop_(loop),
      settings_(settings),
      table_(settings.first_port, settings.last_port, settings.ports_per_address),
      log_(settings.log_interval) {
  // router_of_ stays empty without a plan, and Receive hands it to the table in either case.
  if (settings.choose_paths) {
    plan_.emplace(settings.log_interval);
    router_of_ = [this](TConnId c) { return RouterOf(plan_->ClassOf(c)); };
  }
  loop_.AddTimer([this] { return NextTimer(); },
                 [this](TEventLoop::TClock::time_point now) { RunTimer(now); });
}

TRelay::~TRelay() {
  // The handlers registered with the loop capture this, so they must go before the object does.
  for (auto& [port, fd] : sockets_) loop_.Remove(fd.Get());
}

void TRelay::LogSettings() const {
  LogEvent("relay: per sending user at most " + std::to_string(kRelayRate.datagrams_per_second) +
           " datagrams/s (burst " + std::to_string(kRelayRate.datagram_burst) + ") and " +
           std::to_string(kRelayRate.bytes_per_second) + " bytes/s (burst " +
           std::to_string(kRelayRate.byte_burst) + "), datagrams of at most " +
           std::to_string(kMaxRelayDatagram) + " bytes; at most " +
           std::to_string(settings_.ports_per_address) + " ports per login address");
}

// The list must be complete, as a user missing from it loses its port. Calling this again with the
// same list leaves open ports as they are and tries again for users who have none.
std::vector<TRelay::TNoPort> TRelay::Sync(const std::vector<TListedUser>& listed) {
  std::unordered_set<TConnId> present;
  for (const TListedUser& u : listed) present.insert(u.conn);
  // Leavers first, so that their ids and ports are free for those who come.
  for (const TConnId user : table_.Users())
    if (!present.contains(user)) CloseUser(user);
  // A user who leaves is forgotten here too, so if it is listed again and gets no port, that is
  // logged again.
  std::erase_if(without_port_, [&](TConnId c) { return !present.contains(c); });

  const auto now = TEventLoop::TClock::now();
  std::vector<TNoPort> refused;
  for (const TListedUser& u : listed) {
    if (table_.PortOf(u.conn)) continue;
    const auto opened = table_.Open(u.conn, u.id, u.login_address, now,
                                    [this](std::uint16_t p) { return OpenSocket(p); });
    if (opened == TRelayTable::EOpen::Opened) {
      without_port_.erase(u.conn);
      log_.Add("relay ports opened", u.id, now);
      continue;
    }
    if (!plan_) {  // all: listing it at its own endpoint would show its address
      refused.push_back({u.conn, opened});
      continue;
    }
    // insert reports false for a user already noted, which keeps repeated calls from logging it
    // again. The attempt to open a port above is still made each time, and success removes the
    // note.
    if (!without_port_.insert(u.conn).second) continue;
    const std::string own = EndpointText(u.endpoint.address, u.endpoint.port);
    in_addr address{};
    address.s_addr = u.login_address;
    if (opened == TRelayTable::EOpen::AddressFull)
      LogEvent("relay: " + Quoted(u.id) + " gets no relay port: its address " +
               FormatIPv4(address) + " holds " + std::to_string(settings_.ports_per_address) +
               ", the most one address may hold; listed at its own endpoint " + own);
    else
      LogEvent("relay: no port of " + std::to_string(settings_.first_port) + "-" +
               std::to_string(settings_.last_port) + " can be bound for " + Quoted(u.id) +
               "; listed at its own endpoint " + own + " until one is free");
  }
  // Each user's datagrams from its registered endpoint outrank other ports of its address.
  for (const TListedUser& u : listed) table_.SetEndpoint(u.conn, u.endpoint);
  if (!plan_) return refused;
  // Before the sets go out, so that each probe reaches its router before the punch it tests.
  for (const TPathPlan::TProbe& p : plan_->Sync(
           listed, [this](TConnId c) { return table_.PortOf(c); }, now))
    SendFrom(p.from_port, p.to, {});
  LogPlan(now);
  return refused;
}

std::string TRelay::SetText(const std::vector<TListedUser>& listed, std::uint32_t address,
                            std::uint64_t view) const {
  if (!plan_) return table_.SetText(listed, address);
  return table_.SetText(listed, address,
                        [&](const TListedUser& u) { return plan_->ListedDirect(view, u.conn); });
}

void TRelay::LogPlan(TEventLoop::TClock::time_point now, bool all) {
  if (!plan_) return;
  for (const std::string& line : plan_->TakeLines(now, all)) LogEvent(line);
}

// The table calls this from Open with a port to try. PortTaken speaks of this port only, while
// GiveUp says that another port would fare no better. The socket enters sockets_ last, after both
// bind and the loop have accepted it, so a failure leaves no entry behind.
TRelayTable::EBind TRelay::OpenSocket(std::uint16_t port) {
  TFd fd;
  try {
    // The :: is needed: without it the name would find this member function, which takes a port.
    fd = ::OpenSocket(SOCK_DGRAM | SOCK_NONBLOCK);
  } catch (const std::exception&) {
    return TRelayTable::EBind::GiveUp;  // out of descriptors or memory: no port would do
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = settings_.bind_address;
  sa.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return TRelayTable::EBind::PortTaken;
  try {
    // The handler keeps the port and not the descriptor; Receive looks the socket up anew and
    // returns if it has been closed.
    loop_.Add(fd.Get(), EPOLLIN, [this, port](std::uint32_t) { Receive(port); });
  } catch (const std::exception&) {
    return TRelayTable::EBind::GiveUp;
  }
  sockets_[port] = std::move(fd);
  return TRelayTable::EBind::Bound;
}

void TRelay::CloseUser(TConnId user) {
  // Read before the table closes the user, because the log line at the end still needs the id.
  const std::string id = IdOf(user);
  const auto port = table_.Close(user);
  if (!port) return;
  if (const auto it = sockets_.find(*port); it != sockets_.end()) {
    // The loop is told while sockets_ still holds the descriptor; after the erase there would be
    // no descriptor to name.
    loop_.Remove(it->second.Get());
    sockets_.erase(it);
  }
  log_.Add("relay ports closed", id, TEventLoop::TClock::now());
}

void TRelay::CloseAll() {
  for (const TConnId user : table_.Users()) CloseUser(user);
  without_port_.clear();
  // Taken after the users are closed, so that the closings logged by CloseUser are in these last
  // summaries.
  for (const std::string& line : log_.TakeSummaries(kPrefix, TEventLoop::TClock::now(), true))
    LogEvent(line);
  LogPlan(TEventLoop::TClock::now(), true);
}

std::string TRelay::IdOf(TConnId user) const {
  return std::string(table_.IdOf(user).value_or(""));
}

// Reads until the socket is empty or the turn's limit is reached; what is left stays in the
// kernel's queue for a later turn. For each datagram the table decides first, then the log, the
// move hint and the plan learn of it, and only then is it forwarded. Datagrams released by it go
// out even if it is itself refused.
void TRelay::Receive(std::uint16_t port) {
  const auto sock = sockets_.find(port);
  if (sock == sockets_.end()) return;
  const int fd = sock->second.Get();
  // MSG_TRUNC makes recvfrom return the datagram's real length even when the buffer is shorter, so
  // the size check below sees an oversized one, and no cut datagram is passed on.
  char buf[kMaxRelayDatagram + 1];
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN only means that the queue is empty, the usual end of a turn. Other errors end the
      // turn as well, but are counted in the log.
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        log_.Add("receive failures (" + ErrnoText(errno) + ")", IdOf(table_.OwnerOf(port)),
                 TEventLoop::TClock::now());
      return;
    }
    const auto now = TEventLoop::TClock::now();
    // Too large for any client to take.
    if (static_cast<std::size_t>(n) > kMaxRelayDatagram) {
      log_.Add(kDroppedTooLarge, IdOf(table_.OwnerOf(port)), now);
      continue;
    }
    // The address stays in network byte order and only the port is converted; SendFrom does the
    // reverse, and mixing the two would send to a wrong endpoint.
    const TEndpoint source{from.sin_addr.s_addr, ntohs(from.sin_port)};
    const std::string_view data(buf, static_cast<std::size_t>(n));
    const TRelayResult r = table_.Receive(port, source, data, now, router_of_);
    Account(r, now);
    if (move_hint_ && r.sender && (r.outcome == ERelay::PathInUse || r.learned))
      move_hint_(r.sender, source);
    // These were sent earlier by this port's owner and held until the user at source had a known
    // path here. They must leave from this port, since that is the one the path leads to.
    for (const std::string& d : r.released) SendFrom(port, source, d);
    relayed_ += r.released.size();
    if (plan_ && r.sender) {
      plan_->Reached(r.sender, port, source, now);
      // Refused ones too: a second port naming a user is evidence of its router.
      if (r.learned || r.outcome == ERelay::PathInUse) plan_->Named(r.sender, port, source, now);
      if (plan_->HasLines()) LogPlan(now);
    }
    if (r.outcome != ERelay::Forwarded) continue;
    // Asked only for datagrams the table would forward, so refused ones are not also counted as
    // dropped for a direct pair.
    if (plan_ && !plan_->MayForward(r.sender, r.owner, now)) {
      log_.Add("datagrams dropped: the pair runs direct", IdOf(r.sender), now);
      continue;
    }
    // These go before data and from the same port, so the receiver sees one peer and gets them
    // ahead of the proof that freed them.
    for (const std::string& d : r.proven_first) {
      SendFrom(r.from_port, r.to, d);
      ++relayed_;
    }
    SendFrom(r.from_port, r.to, data);
    ++relayed_;
  }
}

TPathPlan::EReport TRelay::Reported(TConnId reporter, std::string_view peer) {
  // All: every pair is relayed already.
  if (!plan_) return TPathPlan::EReport::Relayed;
  const auto now = TEventLoop::TClock::now();
  const TPathPlan::EReport report = plan_->Reported(reporter, peer, now);
  LogPlan(now);
  return report;
}

// Without a plan every pair counts as relayed: 4 users make 4 * 3 / 2 = 6. Subtracting (listed >
// 0) instead of 1 keeps the unsigned factor at 0 for an empty list.
TPairCounts TRelay::Pairs(std::size_t listed) const {
  if (plan_) return plan_->Pairs();
  // Mode all: every listed user has a relay port (one that can get none is refused).
  return {0, listed * (listed - (listed > 0)) / 2};
}

void TRelay::Account(const TRelayResult& r, TEventLoop::TClock::time_point now) {
  const TIdOf id_of = [this](TConnId c) { return IdOf(c); };
  JournalRelayResult(log_, r, id_of, now);
  // Done after each datagram as well as on the timer, so that waits which ran out are counted soon
  // even on a busy relay.
  JournalUnproven(log_, table_, id_of, now);
}

// Does nothing if the port has no socket. Empty data still goes out, as a UDP datagram without
// payload, which is what Sync sends as a probe.
void TRelay::SendFrom(std::uint16_t port, TEndpoint to, std::string_view data) {
  const auto out = sockets_.find(port);
  if (out == sockets_.end()) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = to.address;
  sa.sin_port = htons(to.port);
  // A datagram the kernel cannot take now is lost, as it could be on any hop.
  ::sendto(out->second.Get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

// Either way the address is in network byte order. With no public address set and getsockname
// failing there is none to give, and the caller gets nullopt.
std::optional<std::uint32_t> TRelay::SetAddressFor(int tcp_fd) const {
  if (!settings_.public_address.empty()) return ParseBindAddress(settings_.public_address).s_addr;
  // The address this client reached is one it can reach the relay ports at, also when the
  // server listens on every address.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return local.sin_addr.s_addr;
}

void TRelay::RunTimer(TEventLoop::TClock::time_point now) {
  // Expiry comes first, so that whatever it adds to the unproven counts is journaled next and can
  // still enter the summaries taken after that.
  table_.ExpireHeld(now);
  JournalUnproven(
      log_, table_, [this](TConnId c) { return IdOf(c); }, now);
  for (const std::string& line : log_.TakeSummaries(kPrefix, now)) LogEvent(line);
  if (plan_) plan_->Expire(now);
  LogPlan(now);
}

// The earliest of the table's, the log's and the plan's times, or nullopt if none is pending: with
// 5 s, 2 s and none it gives 2 s. Work added to RunTimer needs its time here too, or it waits
// until something else is due.
std::optional<TEventLoop::TClock::time_point> TRelay::NextTimer() const {
  std::optional<TEventLoop::TClock::time_point> next = table_.NextHeldExpiry();
  for (const auto& t : {log_.NextSummary(), plan_ ? plan_->NextExpiry() : std::nullopt})
    if (t && (!next || *t < *next)) next = t;
  return next;
}
