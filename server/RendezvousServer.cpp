#include "RendezvousServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "Log.h"
#include "ServerSockets.h"
#include "SocketError.h"
#include "UdpReceiveBuffer.h"
#include "Wire.h"
#include "uP2PCommon.h"

namespace {

constexpr TConnId kFirstConnId = 16;
// Per loop turn, so that a flood of connections cannot starve the rest; a turn is short, so
// this still accepts tens of thousands a second.
constexpr int kMaxAcceptsPerTurn = 256;

}  // namespace

TRendezvousServer::TRendezvousServer(const TServerOptions& options)
    : options_(options),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spare_(OpenSpareFd()),
      next_id_(kFirstConnId),
      registry_(options.endpoint_change_window, options.claim_wait),
      open_udp_retry_(options.open_udp_retry_delay),
      repeats_(options.log_repeat_interval),
      pacer_(options.set_interval) {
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
  loop_.AddTurnEnd([this] { SendSets(); });
  loop_.AddTurnEnd([] { DrainLog(); });
  if (options_.relay != ERelayMode::Off)
    relay_.emplace(loop_, TRelaySettings{options_.relay_first_port, options_.relay_last_port,
                                         options_.relay_ports_per_address, address,
                                         options_.public_address, options_.log_repeat_interval,
                                         options_.relay == ERelayMode::Auto});
}

TRendezvousServer::~TRendezvousServer() {
  CloseConnections();
}

void TRendezvousServer::CloseConnections() {
  for (auto& [id, conn] : conns_) loop_.Remove(conn.Fd());
  conns_.clear();
  login_deadlines_.clear();
  pending_by_address_.clear();
  pending_weight_.clear();
}

int TRendezvousServer::UdpReceiveBuffer() const {
  return UdpReceiveBufferSize(udp_.Get());
}

void TRendezvousServer::StopWhenReadable(int fd) {
  loop_.Add(fd, EPOLLIN, [this](std::uint32_t) { loop_.Stop(); });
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
  // The loop drains the log after every turn.
  SetLogBatched(true);
  loop_.Run();
  SetLogBatched(false);
  for (const std::string& line : repeats_.TakeSummaries(TClock::now(), true)) LogEvent(line);
  LogEvent("stopping; closing " + std::to_string(conns_.size()) + " connection(s)");
  CloseConnections();
  if (relay_) relay_->CloseAll();
  registry_ = TRegistry(options_.endpoint_change_window, options_.claim_wait);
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
      if (EvictHeaviestPending("closed to make room for a new connection: out of file "
                               "descriptors"))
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
  if (const auto it = pending_by_address_.find(address);
      it != pending_by_address_.end() && it->second.size() >= options_.max_pending_per_address)
    EvictOldestPendingOf(address,
                         "closed to make room: too many connections without a login "
                         "from its address");
  else if (PendingLogins() >= options_.max_pending_logins)
    EvictHeaviestPending("closed to make room: too many connections without a login");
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
  login_deadlines_.emplace_back(TClock::now() + options_.login_timeout, id);
  NotePending(id, address);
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
  TClientFrame frame;
  for (;;) {
    switch (conn.In().Next(frame)) {
      case TFrameSplitter::ENext::NeedMore:
        return;
      case TFrameSplitter::ENext::BadSize:
        Drop(id, "DataSize " + std::to_string(conn.In().BadSizeValue()) + " out of range",
             EDrop::Refused);
        return;
      case TFrameSplitter::ENext::Frame:
        // Frames after the login are not part of the protocol: read and ignored.
        if (!conn.logged_in && !HandleLogin(id, conn, frame)) return;
        break;
    }
  }
}

bool TRendezvousServer::HandleLogin(TConnId id, TConnection& conn, const TClientFrame& frame) {
  const TPacketHeader& h = frame.header;
  if (h.Cmd != CMD_LOGIN) {
    Drop(id, "first frame has command " + std::to_string(h.Cmd) + ", not a login", EDrop::Refused);
    return false;
  }
  if (h.UserIDLength > kUserIdMax) {
    Drop(id, "user id length " + std::to_string(h.UserIDLength) + " above 10", EDrop::Refused);
    return false;
  }
  const std::string user = h.GetUserID();
  switch (registry_.Login(id, user, conn.Address())) {
    case ELogin::Accepted:
      break;
    case ELogin::EmptyId:
      Drop(id, "login with an empty user id", EDrop::Refused);
      return false;
    case ELogin::ControlCharInId:
      Drop(id, "login " + Quoted(user) + " has a control character", EDrop::Refused);
      return false;
    case ELogin::IdInUse:
      Drop(id, "login " + Quoted(user) + " is in use by another connection", EDrop::Refused);
      return false;
  }
  conn.logged_in = true;
  ForgetPending(id, conn.Address());
  LogEvent("login " + Quoted(user) + " from " + conn.PeerText() + ", local address " +
           Quoted(frame.payload));
  SendToClient(id, conn, ServerFrame(CMD_OPEN_UDP));
  open_udp_retry_.Start(id, TClock::now());
  return conns_.contains(id);
}

void TRendezvousServer::SendToClient(TConnId id, TConnection& conn, std::string_view bytes) {
  AfterSend(id, conn, conn.Send(bytes));
}

void TRendezvousServer::SendSetToClient(TConnId id, TConnection& conn, const TFrameBytes& set) {
  AfterSend(id, conn, conn.SendSet(set));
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
  if (!it->second.logged_in) ForgetPending(id, it->second.Address());
  loop_.Remove(it->second.Fd());
  conns_.erase(it);

  const bool refused = how != EDrop::Ended;
  const auto user = registry_.Leave(id);
  open_udp_retry_.Forget(id);
  claims_logged_.erase(id);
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
  const auto now = TClock::now();
  while (!login_deadlines_.empty() && login_deadlines_.front().first <= now) {
    const TConnId id = login_deadlines_.front().second;
    login_deadlines_.pop_front();
    const auto it = conns_.find(id);
    if (it != conns_.end() && !it->second.logged_in)
      Drop(id, "no login within " + std::to_string(options_.login_timeout.count()) + " ms",
           EDrop::Refused);
  }
}
