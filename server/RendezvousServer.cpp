#include "RendezvousServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Log.h"
#include "OwnFrames.h"
#include "PrivateDatagram.h"
#include "PrivateFrames.h"
#include "ServerSockets.h"
#include "SocketError.h"
#include "Sodium.h"
#include "UdpReceiveBuffer.h"
#include "Wire.h"
#include "uP2PCommon.h"

namespace {

constexpr TConnId kFirstConnId = 16;
// Per loop turn, so that a flood of connections cannot starve the rest; a turn is short, so
// this still accepts tens of thousands a second.
constexpr int kMaxAcceptsPerTurn = 256;
// Registrations that arrive together are all read in one turn and cost one set; the bound
// keeps a flood from starving the TCP side.
constexpr int kMaxDatagramsPerTurn = 256;
// A registration is at most 14 bytes; anything longer is read only to be refused.
constexpr std::size_t kDatagramBuffer = 512;
// While a set is written to many connections, registrations keep arriving; reading them after
// every this many connections keeps the UDP buffer far from full (a set of 3,000 users written
// to 64 connections takes a few milliseconds).
constexpr std::size_t kConnectionsPerUdpRead = 64;
// Keys frames kept by the set they follow. One round of sets has one set per address written in
// it and view (auto: at most 4 + S views, see TPathPlan::ViewOf); beyond this many the cache
// starts again, which costs a rebuild per set, never a wrong frame.
constexpr std::size_t kMaxKeysFrames = 64;

}  // namespace

TRendezvousServer::TRendezvousServer(const TServerOptions& options)
    : options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spare_(OpenSpareFd()),
      next_id_(kFirstConnId),
      pending_(options.login_timeout),
      registry_(options.endpoint_change_window, options.claim_wait),
      open_udp_retry_(options.open_udp_retry_delay),
      repeats_(options.log_repeat_interval),
      pacer_(options.set_interval),
      set_budgets_(options.set_bytes_per_second, options.set_byte_burst),

      keys_pacer_(options.set_interval) {
  if (!wake_.Valid()) ThrowLastSocketError();
  const in_addr address = ParseBindAddress(options_.bind_address);
  listener_ = OpenTcpListener(address, options_.tcp_port, tcp_port_);
  // Accepted connections inherit these from the listener: set once, not per connection.
  SetConnectionOptions(listener_.Get(), options_.tcp_user_timeout);
  udp_ = OpenUdpSocket(address, options_.udp_port, udp_port_);
  // getsockopt reports twice the size granted.
  if (const int in_force = SetUdpReceiveBuffer(udp_.Get(), kUdpReceiveBuffer);
      in_force < 2 * kUdpReceiveBuffer)
    LogEvent("UDP receive buffer is " + std::to_string(in_force / 2) + " bytes, not " +
             std::to_string(kUdpReceiveBuffer) +
             ": registrations may be lost in a burst of logins (raise net.core.rmem_max, or "
             "run with CAP_NET_ADMIN)");
  if (const int backlog = ListenBacklogInForce(); backlog < kListenBacklog)
    LogEvent("listen backlog is " + std::to_string(backlog) + ", not " +
             std::to_string(kListenBacklog) +
             ": a flood of connections may crowd out logins (raise net.core.somaxconn)");
  loop_.Add(listener_.Get(), EPOLLIN, [this](std::uint32_t) { AcceptAll(); });
  loop_.Add(udp_.Get(), EPOLLIN, [this](std::uint32_t) { ReceiveDatagrams(); });
  loop_.Add(wake_.Get(), EPOLLIN, [this](std::uint32_t) { loop_.Stop(); });
  loop_.AddTimer([this] { return NextTimer(); },
                 [this](TClock::time_point now) { RunTimers(now); });
  // After every turn; the pacer decides whether a set goes now.
  // The service manager's watchdog and status line: a loop that hangs stops telling it.
  loop_.AddTimer([this] { return notifier_ ? notifier_->NextDue() : std::nullopt; },
                 [this](TClock::time_point now) { notifier_->Due(Figures(), now); });
  loop_.AddTurnEnd([this] { SendSets(); });
  // After the new sets, which go in place of a held one whose connection may send again.
  loop_.AddTurnEnd([this] { SendHeldSets(TClock::now()); });
  // After the sets, which carry the keys frames of their own.
  loop_.AddTurnEnd([this] { SendKeyUpdates(); });
  loop_.AddTurnEnd([] { DrainLog(); });
  if (options_.relay != ERelayMode::Off)
    relay_.emplace(
        loop_, TRelaySettings{options_.relay_first_port, options_.relay_last_port,
                              options_.relay_ports_per_address, address, options_.public_address,
                              options_.log_repeat_interval, options_.relay == ERelayMode::Auto});
  if (relay_) relay_->OnMoveHint([this](TConnId id, TEndpoint from) { HintMoved(id, from); });
}

TRendezvousServer::~TRendezvousServer() {
  CloseConnections();
}

void TRendezvousServer::CloseConnections() {
  for (auto& [id, conn] : conns_) loop_.Remove(conn.Fd());
  conns_.clear();
  pending_.Clear();
}

int TRendezvousServer::UdpReceiveBuffer() const {
  return UdpReceiveBufferSize(udp_.Get());
}

void TRendezvousServer::StopWhenReadable(int fd) {
  loop_.Add(fd, EPOLLIN, [this](std::uint32_t) { loop_.Stop(); });
}

TServerFigures TRendezvousServer::Figures() const {
  TServerFigures f;
  f.users = registry_.UserCount();
  f.without_login = pending_.Count();
  const std::size_t listed = registry_.ListedCount();
  if (relay_) {
    const TPairCounts pairs = relay_->Pairs(listed);
    f.pairs_direct = pairs.direct;
    f.pairs_relayed = pairs.relayed;
    f.relayed_total = relay_->Relayed();
  } else {
    f.pairs_direct = listed * (listed - (listed > 0)) / 2;
  }
  return f;
}

void TRendezvousServer::Stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void TRendezvousServer::Run() {
  const std::string host = options_.bind_address;
  LogEvent("listening on TCP " + host + ":" + std::to_string(tcp_port_) + ", UDP " + host + ":" +
           std::to_string(udp_port_));
  LogEvent(ModeText(options_));
  if (relay_) relay_->LogSettings();
  // Both ports are bound since the constructor: clients can come.
  if (notifier_) notifier_->Ready(Figures(), TClock::now());
  // The loop drains the log after every turn.
  SetLogBatched(true);
  loop_.Run();
  SetLogBatched(false);
  if (notifier_) notifier_->Stopping();
  for (const std::string& line : repeats_.TakeSummaries(TClock::now(), true)) LogEvent(line);
  LogEvent("stopping; closing " + std::to_string(conns_.size()) + " connection(s)");
  CloseConnections();
  if (relay_) relay_->CloseAll();
  registry_ = TRegistry(options_.endpoint_change_window, options_.claim_wait);
  keys_ = TPrivateKeys();
  keys_frames_.clear();
  open_udp_retry_ = TOpenUdpRetry(options_.open_udp_retry_delay);
}

void TRendezvousServer::AcceptAll() {
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      AcceptOne(fd, peer);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EMFILE || err == ENFILE) {
      // Strangers go first: a connection that has not logged in makes room for the new one.
      if (Evict(pending_.SilentLongestOfHeaviest(),
                "closed to make room for a new connection: out of file descriptors",
                "the server is busy"))
        continue;
      // Every descriptor serves a user: the new connection is the one refused.
      if (spare_.Valid()) {
        spare_.Reset();
        const int victim = ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (victim >= 0) ::close(victim);
        spare_ = OpenSpareFd();
        LogRepeated("out of file descriptors",
                    "rejection of a connection: out of file descriptors");
        continue;
      }
    }
    // Errors of one pending connection (aborted, network errors) leave the others acceptable.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == ENETDOWN ||
        err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH ||
        err == EOPNOTSUPP || err == ENETUNREACH)
      continue;
    LogRepeated("accept failed", "accept failed: " + ErrnoText(err));
    return;
  }
}

void TRendezvousServer::AcceptOne(int fd, const sockaddr_in& peer) {
  const std::uint32_t address = peer.sin_addr.s_addr;
  // Up to kMaxAcceptsPerTurn connections are accepted before any is read: a user's login may
  // be waiting in a socket that a flood from its address would otherwise push out.
  MakeRoom([&] { return pending_.CountFrom(address) >= options_.max_pending_per_address; },
           [&] { return pending_.SilentLongestFrom(address); },
           "closed to make room: too many connections without a login from its address",
           "too many connections from your address");
  MakeRoom([&] { return pending_.Count() >= options_.max_pending_logins; },
           [&] { return pending_.SilentLongestOfHeaviest(); },
           "closed to make room: too many connections without a login",
           "too many connections are logging in");
  const TConnId id = next_id_++;
  const auto it = conns_.try_emplace(id, TFd(fd), peer).first;
  try {
    loop_.Add(fd, EPOLLIN, [this, id](std::uint32_t events) { OnConnectionEvent(id, events); });
  } catch (const std::exception& e) {
    LogRepeated("rejection of a connection",
                "rejection of " + it->second.PeerText() + ": " + e.what());
    conns_.erase(it);
    return;
  }
  pending_.Add(id, address, TClock::now());
}

void TRendezvousServer::OnConnectionEvent(TConnId id, std::uint32_t events) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;  // dropped earlier in this turn
  TConnection& conn = it->second;
  if (events & EPOLLOUT) {
    if (conn.Flush() == TConnection::EIo::Failed) {
      Drop(id, "send failed: " + conn.Error(), EDrop::Ended);
      return;
    }
    WatchWritable(conn, conn.HasOutput());
  }
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
  const std::size_t received_before = conn.Received();
  switch (conn.Receive()) {
    case TConnection::EIo::Ok:
      break;
    case TConnection::EIo::Closed:
      Drop(id, "closed by the client", EDrop::Ended);
      return;
    case TConnection::EIo::Failed:
      Drop(id, "receive failed: " + conn.Error(), EDrop::Ended);
      return;
  }
  if (!conn.logged_in && conn.Received() != received_before) pending_.Heard(id);
  TClientFrame frame;
  for (;;) {
    switch (conn.In().Next(frame)) {
      case TFrameSplitter::ENext::NeedMore:
        return;
      case TFrameSplitter::ENext::BadSize:
        Refuse(id, "DataSize " + std::to_string(conn.In().BadSizeValue()) + " out of range",
               "a frame's size was out of range");
        return;
      case TFrameSplitter::ENext::Frame:
        if (!conn.logged_in) {
          if (!HandleLogin(id, conn, frame)) return;
        } else if (frame.header.Cmd == CMD_PRIVATE_KEY) {
          HandleKey(id, conn, frame);
        }
        // Other frames after the login are not part of the protocol: read and ignored.
        break;
    }
  }
}

bool TRendezvousServer::HandleLogin(TConnId id, TConnection& conn, const TClientFrame& frame) {
  const TPacketHeader& h = frame.header;
  if (h.Cmd != CMD_LOGIN) {
    Refuse(id, "first frame has command " + std::to_string(h.Cmd) + ", not a login",
           "the first frame was not a login");
    return false;
  }
  if (h.UserIDLength > kUserIdMax) {
    Refuse(id, "user id length " + std::to_string(h.UserIDLength) + " above 10",
           "the user id is longer than 10 bytes");
    return false;
  }
  const std::string user = h.GetUserID();
  switch (registry_.Login(id, user, conn.Address())) {
    case ELogin::Accepted:
      break;
    case ELogin::EmptyId:
      Refuse(id, "login with an empty user id", "the user id is empty");
      return false;
    case ELogin::ControlCharInId:
      Refuse(id, "login " + Quoted(user) + " has a control character",
             "the user id has a control character");
      return false;
    case ELogin::BlankAtEnd:
      Refuse(id, "login " + Quoted(user) + " begins or ends with a blank",
             "the user id begins or ends with a blank");
      return false;
    case ELogin::IdInUse:
      Refuse(id, "login " + Quoted(user) + " is in use by another connection", "the id is in use");
      return false;
  }
  conn.logged_in = true;
  pending_.Forget(id);
  LogEvent("login " + Quoted(user) + " from " + conn.PeerText() + ", local address " +
           Quoted(frame.payload));
  SendToClient(id, conn, ServerFrame(CMD_OPEN_UDP));
  open_udp_retry_.Start(id, TClock::now());
  if (!conns_.contains(id)) return false;
  OfferPrivate(id, conn, user);
  return conns_.contains(id);
}

void TRendezvousServer::OfferPrivate(TConnId id, TConnection& conn, const std::string& user) {
  TRelaySecret secret{};
  try {
    secret = NewRelaySecret();
  } catch (const ECryptoError& e) {
    // The user chats in the clear, as a client of the basic protocol does.
    LogRepeated("no private chat offered",
                "no private chat offered to " + Quoted(user) + ": " + e.what());
    return;
  }
  keys_.Offer(id, user, secret);
  SendToClient(id, conn, ServerFrame(CMD_PRIVATE_OFFER, PrivateOfferPayload(secret)));
}

// A client's key is public and is passed on as it came; the client checks it. What breaks the
// frame's rules is ignored and the connection kept: closing would cost the user its plain chat
// too, for a fault that only keeps it out of private chat. Anyone logged in can send these
// without end, so those lines are summed.
void TRendezvousServer::HandleKey(TConnId id, TConnection& conn, const TClientFrame& frame) {
  const std::string user = keys_.IdOf(id);
  std::string why;
  switch (keys_.Answer(id, frame.payload)) {
    case TPrivateKeys::EAnswer::Recorded:
      LogEvent("private chat key of " + Quoted(user) + " recorded");
      if (const auto secret = keys_.SecretOf(id); secret && relay_) relay_->SetSecret(id, *secret);
      keys_pacer_.Changed(TClock::now());
      return;
    case TPrivateKeys::EAnswer::NotOffered:
      why = "no offer was made to it";
      break;
    case TPrivateKeys::EAnswer::Again:
      why = "it sent one before, and the first one stands";
      break;
    case TPrivateKeys::EAnswer::Broken:
      why = std::string(PrivateFrameFaultText(ReadPrivateKey(frame.payload).status)) + " (" +
            std::to_string(frame.payload.size()) + " bytes)";
      break;
  }
  LogRepeated("private chat key ignored", "private chat key of " + Quoted(user) + " from " +
                                              conn.PeerText() + " ignored: " + why);
}

void TRendezvousServer::SendToClient(TConnId id, TConnection& conn, std::string_view bytes) {
  AfterSend(id, conn, conn.Send(bytes));
}

void TRendezvousServer::OfferSet(TConnId id, TConnection& conn, TFrameBytes set,
                                 TClock::time_point now) {
  // Whatever set goes out, its keys follow it, to a client that answered the offer; both are
  // paid from the one budget, as both grow with the list.
  const TFrameBytes keys = keys_.Answered(id) ? KeysFrameFor(set) : nullptr;
  if (!set_budgets_.TrySpend(id, set->size() + (keys ? keys->size() : 0), now)) {
    conn.held_set = std::move(set);
    return;
  }
  conn.held_set.reset();
  conn.keys_held = false;
  conn.last_set = set;
  conn.last_set_endpoints = endpoints_generation_;
  AfterSend(id, conn, conn.SendSet(std::move(set)));
  if (keys && conns_.contains(id)) {
    conn.last_keys = keys;
    AfterSend(id, conn, conn.SendKeys(keys));
  }
}

void TRendezvousServer::OfferKeys(TConnId id, TConnection& conn, TClock::time_point now) {
  const TFrameBytes keys = KeysFrameFor(conn.last_set);
  if (conn.last_keys && (conn.last_keys == keys || *conn.last_keys == *keys)) {
    conn.keys_held = false;
    return;
  }
  if (!set_budgets_.TrySpend(id, keys->size(), now)) {
    conn.keys_held = true;
    return;
  }
  conn.keys_held = false;
  conn.last_keys = keys;
  AfterSend(id, conn, conn.SendKeys(keys));
}

void TRendezvousServer::SendHeldSets(TClock::time_point now) {
  for (const TConnId id : set_budgets_.TakeDue(now)) {
    const auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    if (it->second.held_set)
      OfferSet(id, it->second, std::move(it->second.held_set), now);
    else if (it->second.keys_held)
      OfferKeys(id, it->second, now);
  }
}

TFrameBytes TRendezvousServer::KeysFrameFor(const TFrameBytes& set) {
  if (keys_frames_generation_ != keys_.Generation() || keys_frames_.size() >= kMaxKeysFrames) {
    keys_frames_.clear();
    keys_frames_generation_ = keys_.Generation();
  }
  auto it = keys_frames_.find(set.get());
  if (it == keys_frames_.end()) {
    const std::string_view text = std::string_view(*set).substr(std::min(kHeaderSize, set->size()));
    it =
        keys_frames_
            .emplace(set.get(), TKeysFrame{set, std::make_shared<const std::string>(ServerFrame(
                                                    CMD_PRIVATE_KEYS, keys_.KeysPayloadFor(text)))})
            .first;
  }
  return it->second.keys;
}

void TRendezvousServer::SendKeyUpdates() {
  const auto now = TClock::now();
  if (!keys_pacer_.Due(now, false)) return;
  keys_pacer_.Sent(now);
  // Collected first: a send may drop its connection.
  std::vector<TConnId> answered;
  for (const auto& [id, conn] : conns_)
    if (conn.last_set && !conn.held_set && keys_.Answered(id)) answered.push_back(id);
  for (const TConnId id : answered)
    if (const auto it = conns_.find(id); it != conns_.end()) OfferKeys(id, it->second, now);
}

void TRendezvousServer::AfterSend(TConnId id, TConnection& conn, TConnection::EIo result) {
  if (result == TConnection::EIo::Failed) {
    Drop(id, "send failed: " + conn.Error(), EDrop::Ended);
    return;
  }
  if (conn.UnsentAbove(options_.max_unsent_bytes)) {
    Drop(id, "slow reader, " + std::to_string(conn.Unsent()) + " bytes unsent", EDrop::Reset);
    return;
  }
  WatchWritable(conn, conn.HasOutput());
}

void TRendezvousServer::WatchWritable(TConnection& conn, bool on) {
  if (conn.watching_writable == on) return;
  if (loop_.Modify(conn.Fd(), EPOLLIN | (on ? EPOLLOUT : 0u))) conn.watching_writable = on;
}

void TRendezvousServer::Drop(TConnId id, const std::string& reason, EDrop how) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  const std::string peer = it->second.PeerText();
  if (how == EDrop::Reset) {
    // Nobody reads what is queued: a reset frees the socket now instead of after retries.
    const linger reset{1, 0};
    ::setsockopt(it->second.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  pending_.Forget(id);
  loop_.Remove(it->second.Fd());
  conns_.erase(it);

  const bool refused = how != EDrop::Ended;
  const auto user = registry_.Leave(id);
  open_udp_retry_.Forget(id);
  claims_.Forget(id);
  set_budgets_.Forget(id);
  if (keys_.Forget(id)) keys_pacer_.Changed(TClock::now());
  if (relay_) relay_->ForgetSecret(id);
  if (!user) {
    // Anyone can cause these without end: summed when they come too often.
    if (refused)
      LogRepeated("rejection of a connection", "rejection of " + peer + ": " + reason);
    else
      LogRepeated("connection ended before a login",
                  "connection from " + peer + " ended before a login: " + reason);
    return;
  }
  if (refused) LogEvent("rejection of " + peer + ": " + reason);
  LogEvent("leave " + Quoted(*user) + " from " + peer + (refused ? "" : ": " + reason));
}

void TRendezvousServer::ExpireLogins() {
  for (const TConnId id : pending_.TakeExpired(TClock::now()))
    Refuse(id, "no login within " + std::to_string(options_.login_timeout.count()) + " ms",
           "no login within " + std::to_string(options_.login_timeout.count()) + " ms");
}

// Bounds against hostile clients: summed log lines, who goes first when connections without a
// login pile up or descriptors run out, and the timers of deferred endpoints, checked claims
// and resent command 16.
void TRendezvousServer::LogRepeated(std::string_view kind, const std::string& text) {
  if (const auto line = repeats_.Add(kind, text, TClock::now())) LogEvent(*line);
}

void TRendezvousServer::LogClaim(const TClaimLine& line) {
  if (line.summed)
    LogRepeated(line.kind, line.text);
  else
    LogEvent(line.text);
}

bool TRendezvousServer::Evict(std::optional<TConnId> id, const std::string& reason,
                              std::string_view told) {
  if (!id) return false;
  Refuse(*id, reason, told);
  return true;
}

void TRendezvousServer::MakeRoom(const std::function<bool()>& full,
                                 const std::function<std::optional<TConnId>()>& pick,
                                 const std::string& reason, std::string_view told) {
  // Each read either finds the socket empty (that one is closed), or takes bytes and moves the
  // connection behind every silent one: at most one read per pending connection, plus one.
  for (std::size_t reads = pending_.Count() + 1; full();) {
    const std::optional<TConnId> id = pick();
    if (!id) return;
    const auto it = conns_.find(*id);
    if (it == conns_.end()) {
      pending_.Forget(*id);
      continue;
    }
    if (reads > 0) {
      --reads;
      const std::size_t before = it->second.Received();
      OnConnectionEvent(*id, EPOLLIN);
      const auto after = conns_.find(*id);
      if (after == conns_.end() || after->second.Received() != before) continue;
    }
    Evict(id, reason, told);
  }
}

void TRendezvousServer::Refuse(TConnId id, const std::string& reason, std::string_view told) {
  if (const auto it = conns_.find(id); it != conns_.end() && !it->second.logged_in)
    TellRefusal(it->second, told);
  Drop(id, reason, EDrop::Refused);
}

void TRendezvousServer::TellRefusal(TConnection& conn, std::string_view told) {
  // What the client sent and nobody read would make the close a reset, which may discard the
  // reason before the client reads it: read it first (a login fits in one read).
  (void)conn.Receive();
  (void)conn.Send(ServerFrame(CMD_LOGIN_REFUSED, RefusalPayload(told)));
}

void TRendezvousServer::RunTimers(TClock::time_point now) {
  ExpireLogins();
  for (const auto& [user, endpoint] : registry_.TakeDeferred(now))
    LogEvent("registration " + Quoted(user) + " at " +
             EndpointText(endpoint.address, endpoint.port) + " (held back by the change limit)");
  EndClaims(now);
  for (const TConnId id : registry_.TakeClaimChecks(now)) AskClaimAgain(id);
  for (const TConnId id : open_udp_retry_.TakeDue(now)) {
    const auto it = conns_.find(id);
    if (it == conns_.end() || registry_.HasEndpoint(id)) {
      open_udp_retry_.Forget(id);
      continue;
    }
    LogEvent("no registration from " + it->second.PeerText() + " yet: command 16 again");
    SendToClient(id, it->second, ServerFrame(CMD_OPEN_UDP));
  }
  for (const std::string& line : repeats_.TakeSummaries(now)) LogEvent(line);
}

void TRendezvousServer::EndClaims(TClock::time_point now) {
  for (const TClaimEnd& end : registry_.TakeClaimEnds(now)) {
    LogClaim(TClaimLog::Ended(end));
    // Its router moved it: its relay mappings moved with it.
    if (end.moved && relay_) relay_->Moved(end.conn, end.kept, end.claimed);
  }
}

void TRendezvousServer::AskClaimAgain(TConnId id) {
  if (const auto it = conns_.find(id); it != conns_.end())
    SendToClient(id, it->second, ServerFrame(CMD_OPEN_UDP));
}

void TRendezvousServer::HintMoved(TConnId id, TEndpoint from) {
  if (!registry_.MayHint(id, from, TClock::now())) return;
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  LogRepeated("relay datagram from another port",
              "relay datagram naming " + Quoted(registry_.IdOf(id)) + " from " +
                  EndpointText(from.address, from.port) + ": asked over its connection");
  SendToClient(id, it->second, ServerFrame(CMD_OPEN_UDP));
}

std::optional<TRendezvousServer::TClock::time_point> TRendezvousServer::NextTimer() const {
  std::optional<TClock::time_point> next = registry_.NextDeferred();
  for (const auto& t :
       {registry_.NextClaimEnd(), registry_.NextClaimCheck(), open_udp_retry_.NextDue(),
        repeats_.NextSummary(), pacer_.NextDue(registry_.Unregistered() > 0),
        set_budgets_.NextDue(), keys_pacer_.NextDue(false)})
    if (t && (!next || *t < *next)) next = t;
  if (const auto t = pending_.NextDeadline(); t && (!next || *t < *next)) next = t;
  // Lines waiting for the log output are written when the loop comes back.
  if (LogPending()) {
    const auto retry = TClock::now() + kLogRetryInterval;
    if (!next || retry < *next) next = retry;
  }
  return next;
}

// Registration datagrams.
void TRendezvousServer::ReceiveDatagrams() {
  char buf[kDatagramBuffer];
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_.Get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        LogRepeated("UDP receive failed", "UDP receive failed: " + ErrnoText(errno));
      return;
    }
    if (static_cast<std::size_t>(n) > sizeof buf) {
      LogRepeated("rejection of a datagram",
                  "rejection of a datagram from " +
                      EndpointText(from.sin_addr.s_addr, ntohs(from.sin_port)) + ": " +
                      std::to_string(n) + " bytes");
      continue;
    }
    HandleRegistration(std::string_view(buf, static_cast<std::size_t>(n)), from);
  }
}

// Every line but a new endpoint's can be caused without end by datagrams alone, so those are
// summed when they come too often; a repeat that changes nothing makes no line at all.
void TRendezvousServer::HandleRegistration(std::string_view datagram, const sockaddr_in& from) {
  const TEndpoint endpoint{from.sin_addr.s_addr, ntohs(from.sin_port)};
  const std::string source = EndpointText(endpoint.address, endpoint.port);
  const auto id = RegistrationId(datagram);
  if (!id) {
    LogRepeated("rejection of a datagram", "rejection of a datagram from " + source +
                                               ": not a registration: " + Quoted(datagram));
    return;
  }
  TConnId conn = 0;
  TEndpoint other;
  switch (registry_.Register(*id, endpoint, TClock::now(), &conn, &other)) {
    case ERegistration::NewEndpoint:
      LogEvent("registration " + Quoted(*id) + " at " + source);
      break;
    case ERegistration::SameEndpoint:
    case ERegistration::Claimed:
      break;
    case ERegistration::Deferred:
      LogRepeated("registration held back", "registration " + Quoted(*id) + " at " + source +
                                                " held back: the endpoint changed too recently");
      break;
    case ERegistration::Challenged: {
      // Only the user reads its connection: its answer tells which endpoint is its own.
      LogClaim(TClaimLog::Challenged(*id, endpoint, other));
      const auto it = conns_.find(conn);
      if (it != conns_.end()) SendToClient(conn, it->second, ServerFrame(CMD_OPEN_UDP));
      break;
    }
    case ERegistration::ClaimRefused:
      LogClaim(claims_.Refused(conn, *id, endpoint, other));
      break;
    case ERegistration::UnknownId:
      LogRepeated("rejection of a registration", "rejection of registration " + Quoted(*id) +
                                                     " from " + source +
                                                     ": nobody is logged in with this id");
      break;
    case ERegistration::AddressMismatch:
      LogRepeated("rejection of a registration", "rejection of registration " + Quoted(*id) +
                                                     " from " + source +
                                                     ": the user logged in from another address");
      break;
  }
}

// The sets: when they go out, and their text (shared by every recipient that sees the same
// list).
void TRendezvousServer::SendSets() {
  const auto now = TClock::now();
  // A pair's path that changed (auto) changes the sets as a registration does.
  const bool registry_changed = registry_.TakeChanged();
  const bool paths_changed = relay_ && relay_->TakeChanged();
  if (registry_changed || paths_changed) pacer_.Changed(now);
  if (!pacer_.Due(now, registry_.Unregistered() > 0)) return;
  // Registrations that are already waiting go into this set rather than the next one.
  ReceiveDatagrams();
  registry_.TakeChanged();
  pacer_.Sent(TClock::now());
  std::vector<TListedUser> listed = registry_.ListedUsers();
  if (relay_) RefuseWithoutPort(relay_->Sync(listed), listed);
  NoteEndpoints(listed);
  // Built once per address written in the set (one in direct mode) and view of the recipient
  // (auto: see TPathPlan::ViewOf), and shared: each connection keeps only its position in it.
  std::map<std::pair<std::uint32_t, std::uint64_t>, TFrameBytes> frames;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && i % kConnectionsPerUdpRead == 0) ReceiveDatagrams();
    const auto it = conns_.find(listed[i].conn);
    if (it == conns_.end()) continue;
    TConnection& conn = it->second;
    if (!conn.set_address)
      conn.set_address =
          relay_ ? relay_->SetAddressFor(conn.Fd()) : std::optional<std::uint32_t>(0);
    const std::optional<std::uint32_t> address = conn.set_address;
    if (!address) continue;
    const std::uint64_t view = relay_ ? relay_->ViewOf(listed[i].conn) : 0;
    auto frame = frames.find({*address, view});
    if (frame == frames.end())
      frame = frames
                  .emplace(std::pair{*address, view},
                           std::make_shared<const std::string>(
                               ServerFrame(CMD_CONN_INFO_SET, SetTextAt(listed, *address, view))))
                  .first;
    // The same set already waits for the budget: it goes out after any move counted so far.
    if (conn.held_set && *conn.held_set == *frame->second) continue;
    // A set the client already has would only make it rebuild its list (and lose the user's
    // selection): paths that change while the text stays (auto), a burst that ends as it began.
    // A set held back since is stale then.
    if (conn.last_set && *conn.last_set == *frame->second &&
        conn.last_set_endpoints == endpoints_generation_) {
      conn.held_set.reset();
      continue;
    }
    OfferSet(listed[i].conn, conn, frame->second, now);
  }
  // Changes made on the way (registrations read, slow readers dropped) go into the next set.
  if (registry_.TakeChanged()) pacer_.Changed(TClock::now());
}

// all promises that no user sees another's address: a user who can get no relay port is not
// listed at its own endpoint but refused, and told why. Left waiting unlisted instead, it would
// see an empty list and take the server for broken; refused, it knows to come back later.
void TRendezvousServer::RefuseWithoutPort(const std::vector<TRelay::TNoPort>& refused,
                                          std::vector<TListedUser>& listed) {
  if (refused.empty()) return;
  std::unordered_map<TConnId, TRelayTable::EOpen> why;
  for (const TRelay::TNoPort& r : refused) why.emplace(r.user, r.why);
  for (const TListedUser& u : listed) {
    const auto w = why.find(u.conn);
    const auto it = conns_.find(u.conn);
    if (w == why.end() || it == conns_.end()) continue;
    std::string reason;
    std::string_view told;
    if (w->second == TRelayTable::EOpen::AddressFull) {
      reason = Quoted(u.id) + " gets no relay port: its address holds " +
               std::to_string(options_.relay_ports_per_address) + ", the most one address may hold";
      told = "your address holds all the relay ports it may";
    } else {
      reason = "no relay port of " + std::to_string(options_.relay_first_port) + "-" +
               std::to_string(options_.relay_last_port) + " can be had for " + Quoted(u.id);
      told = "the relay has no free port";
    }
    TellRefusal(it->second, told);
    Drop(u.conn, reason, EDrop::Refused);
  }
  std::erase_if(listed, [&](const TListedUser& u) { return why.contains(u.conn); });
}

void TRendezvousServer::NoteEndpoints(const std::vector<TListedUser>& listed) {
  bool moved = false;
  std::unordered_map<TConnId, TEndpoint> now;
  now.reserve(listed.size());
  for (const TListedUser& u : listed) {
    const auto before = listed_endpoints_.find(u.conn);
    moved = moved || (before != listed_endpoints_.end() && before->second != u.endpoint);
    now.emplace(u.conn, u.endpoint);
  }
  listed_endpoints_ = std::move(now);
  if (moved) ++endpoints_generation_;
}

std::string TRendezvousServer::SetTextAt(const std::vector<TListedUser>& listed,
                                         std::uint32_t address, std::uint64_t view) const {
  return relay_ ? relay_->SetText(listed, address, view) : registry_.SetText();
}
