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

// epoll tags of the server's own descriptors; connection ids start above them.
constexpr std::uint64_t kTagListener = 0;
constexpr std::uint64_t kTagUdp = 1;
constexpr std::uint64_t kTagWake = 2;
constexpr std::uint64_t kTagStop = 3;
constexpr TConnId kFirstConnId = 16;

// Per loop turn, so that a flood on one socket cannot starve the others.
constexpr int kMaxEvents = 64;
constexpr int kMaxAcceptsPerTurn = 64;
// While a set is written to many connections, registrations keep arriving; reading them after
// every this many connections keeps the UDP buffer far from full (a set of 3,000 users written
// to 64 connections takes a few milliseconds).
constexpr std::size_t kConnectionsPerUdpRead = 64;

}  // namespace

TRendezvousServer::TRendezvousServer(const TServerOptions& options)
    : options_(options),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spare_(OpenSpareFd()),
      next_id_(kFirstConnId),
      registry_(options.endpoint_change_window),
      open_udp_retry_(options.open_udp_retry_delay),
      repeats_(options.log_repeat_interval),
      pacer_(options.set_interval) {
  if (!epoll_.Valid() || !wake_.Valid()) ThrowLastSocketError();
  const in_addr address = ParseBindAddress(options_.bind_address);
  listener_ = OpenTcpListener(address, options_.tcp_port, tcp_port_);
  udp_ = OpenUdpSocket(address, options_.udp_port, udp_port_);
  // getsockopt reports twice the size granted.
  if (const int in_force = SetUdpReceiveBuffer(udp_.Get(), kUdpReceiveBuffer);
      in_force < 2 * kUdpReceiveBuffer)
    LogEvent("UDP receive buffer is " + std::to_string(in_force / 2) + " bytes, not " +
             std::to_string(kUdpReceiveBuffer) +
             ": registrations may be lost in a burst of logins (raise net.core.rmem_max, or "
             "run with CAP_NET_ADMIN)");
  AddToEpoll(epoll_.Get(), listener_.Get(), kTagListener, EPOLLIN);
  AddToEpoll(epoll_.Get(), udp_.Get(), kTagUdp, EPOLLIN);
  AddToEpoll(epoll_.Get(), wake_.Get(), kTagWake, EPOLLIN);
  if (options_.relay) relay_.emplace(options_.relay_first_port, options_.relay_last_port);
}

int TRendezvousServer::UdpReceiveBuffer() const {
  return UdpReceiveBufferSize(udp_.Get());
}

void TRendezvousServer::StopWhenReadable(int fd) {
  AddToEpoll(epoll_.Get(), fd, kTagStop, EPOLLIN);
}

void TRendezvousServer::Stop() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void TRendezvousServer::Run() {
  const std::string host = options_.bind_address;
  LogEvent("listening on TCP " + host + ":" + std::to_string(tcp_port_) + ", UDP " + host + ":" +
           std::to_string(udp_port_));
  LogMode();
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    const int n = ::epoll_wait(epoll_.Get(), events, kMaxEvents, WaitTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      LogEvent("epoll_wait failed: " + ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kTagListener)
        AcceptAll();
      else if (tag == kTagUdp)
        ReceiveDatagrams();
      else if (tag == kTagWake || tag == kTagStop)
        stopping_ = true;
      else if (tag & kTagRelay)
        ReceiveRelayed(static_cast<std::uint16_t>(tag));
      else
        OnConnectionEvent(tag, events[i].events);
    }
    ExpireLogins();
    RunTimers();
    // After every ready event; the pacer decides whether a set goes now.
    SendSets();
    DrainLog();
  }
  for (const std::string& line : repeats_.TakeSummaries(TClock::now(), true)) LogEvent(line);
  LogEvent("stopping; closing " + std::to_string(conns_.size()) + " connection(s)");
  conns_.clear();
  login_deadlines_.clear();
  CloseRelays();
  registry_ = TRegistry(options_.endpoint_change_window);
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
      if (EvictOldestPendingLogin("closed to make room for a new connection: out of file "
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
  // A client whose path died without a close would keep its id, and its user could not log in
  // again.
  SetConnectionOptions(fd, options_.tcp_user_timeout);
  if (PendingLogins() >= options_.max_pending_logins)
    EvictOldestPendingLogin("closed to make room: too many connections without a login");
  const TConnId id = next_id_++;
  const auto it = conns_.try_emplace(id, TFd(fd), peer).first;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    LogEvent("rejection of " + it->second.PeerText() + ": " + ErrnoText(err));
    conns_.erase(it);
    return;
  }
  login_deadlines_.emplace_back(TClock::now() + options_.login_timeout, id);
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
    WatchWritable(id, conn, conn.HasOutput());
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
  if (const std::size_t unsent = conn.Unsent(); unsent > options_.max_unsent_bytes) {
    Drop(id, "slow reader, " + std::to_string(unsent) + " bytes unsent", EDrop::Reset);
    return;
  }
  WatchWritable(id, conn, conn.HasOutput());
}

void TRendezvousServer::WatchWritable(TConnId id, TConnection& conn, bool on) {
  if (conn.watching_writable == on) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.u64 = id;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, conn.Fd(), &ev) == 0) conn.watching_writable = on;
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
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.Fd(), nullptr);
  conns_.erase(it);

  const bool refused = how != EDrop::Ended;
  const auto user = registry_.Leave(id);
  open_udp_retry_.Forget(id);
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

int TRendezvousServer::WaitTimeoutMs() const {
  const auto next = NextTimer();
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - TClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void TRendezvousServer::SendSets() {
  if (registry_.TakeChanged()) pacer_.Changed();
  if (!pacer_.Due(TClock::now())) return;
  // Registrations that are already waiting go into this set rather than the next one.
  ReceiveDatagrams();
  registry_.TakeChanged();
  pacer_.Sent(TClock::now());
  // A changed endpoint is sent even when the set's text stays (relay mode): its clients must
  // punch again.
  if (relay_) SyncRelays();
  // Built once per address written in the set (one in direct mode) and shared: each connection
  // keeps only its position in it.
  std::unordered_map<std::uint32_t, TFrameBytes> frames;
  const std::vector<TConnId> listed = registry_.Listed();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && i % kConnectionsPerUdpRead == 0) ReceiveDatagrams();
    const auto it = conns_.find(listed[i]);
    if (it == conns_.end()) continue;
    const auto address = SetAddressFor(listed[i], it->second);
    if (!address) continue;
    auto frame = frames.find(*address);
    if (frame == frames.end())
      frame = frames
                  .emplace(*address, std::make_shared<const std::string>(
                                         ServerFrame(CMD_CONN_INFO_SET, SetTextAt(*address))))
                  .first;
    SendSetToClient(listed[i], it->second, frame->second);
  }
  // Changes made on the way (registrations read, slow readers dropped) go into the next set.
  if (registry_.TakeChanged()) pacer_.Changed();
}
