/*
 * Plays one user by reacting to loop events on a TCP and a UDP socket. Connect only begins the
 * connection; the first writable event sends the login, and received bytes pass through the frame
 * reader to OnFrame, which either registers over UDP or takes in a new set and queues its punches.
 * listed_, index_ and last_sent_ describe the same set by position and are replaced together.
 * OpenUdp has to come before Connect, because registrations, punches and keepalives all leave
 * through the UDP socket.
 */
#include "SimClient.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "Loopback.h"
#include "uP2PCommon.h"

namespace {

// The login's local-address text; the server learns the address from the connection itself.
const std::string kLocalIp = "127.0.0.1";

}  // namespace

TSimClient::TSimClient(std::string id, sockaddr_in own, std::uint64_t key_base)
    : id_(std::move(id)),
      own_(own),
      key_(key_base),
      reader_([this](std::uint8_t cmd, std::string_view p) { OnFrame(cmd, p); }) {}

TSimClient::~TSimClient() {
  if (tcp_ >= 0) ::close(tcp_);
  if (udp_ >= 0) ::close(udp_);
}

bool TSimClient::OpenUdp(TLoadLoop& loop) {
  udp_ = OpenBoundUdp(own_);
  // The low bit of the key names the socket, so the base must be even: base 10 gives 10 for TCP
  // and 11 for UDP.
  return udp_ >= 0 && loop.Watch(udp_, EPOLLIN, key_ | kUdp);
}

bool TSimClient::Connect(TLoadLoop& loop, const TSimServer& server) {
  server_ = server;
  // A new connection starts from nothing: half a frame left over from the old one would garble the
  // new stream. The old socket must already be closed, since tcp_ is overwritten.
  login_sent_ = false;
  registered_ = false;
  reader_.Reset();
  tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(server.tcp_port);
  // Binding first makes the connection come from the user's own address. EINPROGRESS is the usual
  // answer of a non-blocking connect; EPOLLOUT later tells that it has ended.
  if (tcp_ < 0 || ::bind(tcp_, reinterpret_cast<const sockaddr*>(&own_), sizeof own_) != 0 ||
      (::connect(tcp_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS) ||
      !loop.Watch(tcp_, EPOLLIN | EPOLLOUT, key_ | kTcp)) {
    if (tcp_ >= 0) ::close(tcp_);
    tcp_ = -1;
    return false;
  }
  return true;
}

void TSimClient::Disconnect(TLoadLoop& loop) {
  if (tcp_ < 0) return;
  loop.Forget(tcp_);
  ::close(tcp_);
  tcp_ = -1;
}

void TSimClient::OnEvent(TLoadLoop& loop, std::uint64_t which, std::uint32_t events) {
  if (which == kUdp) return ReadUdp();
  if (tcp_ < 0) return;
  if (!login_sent_ && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
    // Writable can also mean that the connect failed; SO_ERROR tells which.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(tcp_, SOL_SOCKET, SO_ERROR, &err, &len);
    const std::string frame = LoginFrame(id_, kLocalIp);
    // 25 bytes into an empty send buffer: all of it or a failure.
    if (err != 0 || ::send(tcp_, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(frame.size())) {
      ++closed_by_server_;
      return Disconnect(loop);
    }
    login_sent_ = true;
    // A connected socket is writable nearly all the time, so keeping EPOLLOUT would wake the loop
    // for nothing.
    loop.Change(tcp_, EPOLLIN, key_ | kTcp);
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadTcp(loop);
}

void TSimClient::ReadTcp(TLoadLoop& loop) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(tcp_, buf, sizeof buf, 0);
    if (n > 0) {
      // A refused frame leaves the loop to the same end as a lost connection: counted, then
      // disconnected.
      if (!reader_.Feed(buf, static_cast<std::size_t>(n))) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    break;  // end of stream or reset
  }
  ++closed_by_server_;
  Disconnect(loop);
}

void TSimClient::ReadUdp() {
  char buf[9000];
  for (;;) {
    const ssize_t n = ::recv(udp_, buf, sizeof buf, 0);
    // Only a negative result ends the loop, so the socket must be non-blocking. An empty datagram
    // gives 0 and is passed on as an empty view.
    if (n < 0) return;
    if (on_datagram) on_datagram(*this, std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

void TSimClient::OnFrame(std::uint8_t cmd, std::string_view payload) {
  if (cmd == CMD_OPEN_UDP) return Register();
  if (cmd != CMD_CONN_INFO_SET) return;
  ++sets_;
  listed_ = ParseSet(payload);
  index_.clear();
  // Quiet towards a user is counted from the set that lists it.
  last_sent_.assign(listed_.size(), TClock::now());
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    index_[listed_[i].id] = i;
    if (listed_[i].id == id_ || (!punch_only_.empty() && listed_[i].id != punch_only_)) continue;
    // Punches still queued from an earlier set stay ahead of these.
    queued_.push_back(listed_[i].at);
  }
  if (!defer_punches_) SendQueuedPunches(queued_.size());
  if (on_set) on_set(*this);
}

std::size_t TSimClient::SendQueuedPunches(std::size_t max) {
  // One system call per batch: the kernel's work per datagram stays, the calls' cost does not.
  constexpr std::size_t kBatch = 256;
  const std::string punch = PunchText(id_);
  iovec iov{const_cast<char*>(punch.data()), punch.size()};
  std::array<mmsghdr, kBatch> msgs{};
  std::size_t sent = 0;
  while (sent < max && queued_sent_ < queued_.size()) {
    // With max 1000 and 700 queued, the batches are 256, 256 and 188.
    const std::size_t n = std::min({kBatch, max - sent, queued_.size() - queued_sent_});
    for (std::size_t k = 0; k < n; ++k) {
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &queued_[queued_sent_ + k];
      msgs[k].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      msgs[k].msg_hdr.msg_iov = &iov;
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const int done = ::sendmmsg(udp_, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
    // A punch the kernel cannot take now is lost, as on any network.
    const std::size_t advanced = done > 0 ? static_cast<std::size_t>(done) : n;
    // After a partial send the rest is tried in the next round; after a failure the whole batch is
    // skipped, so the loop always moves on.
    queued_sent_ += advanced;
    sent += advanced;
  }
  punches_sent_ += sent;
  if (queued_sent_ == queued_.size()) {
    queued_.clear();
    queued_sent_ = 0;
  }
  return sent;
}

void TSimClient::Register() {
  const std::string reg = "$20," + id_;
  Send(Loopback(server_.udp_port), reg);
  last_registration_ = TClock::now();
  registered_ = true;
}

void TSimClient::Send(const sockaddr_in& to, std::string_view data) {
  // A datagram the kernel cannot take now is lost, as on any network.
  ::sendto(udp_, data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

bool TSimClient::SendTo(const std::string& id, std::string_view data) {
  const auto it = index_.find(id);
  if (it == index_.end()) return false;
  Send(listed_[it->second].at, data);
  last_sent_[it->second] = TClock::now();
  return true;
}

// The list outlives a Disconnect, so keepalives go on without a TCP connection while registration
// waits for the next login.
void TSimClient::Tick(TClock::time_point now) {
  if (tcp_ >= 0 && registered_ && now - last_registration_ >= kReregisterEvery) Register();
  for (std::size_t i = 0; i < listed_.size(); ++i) {
    if (listed_[i].id == id_ || now - last_sent_[i] < kKeepaliveQuiet) continue;
    Send(listed_[i].at, {});
    last_sent_[i] = now;
  }
}
