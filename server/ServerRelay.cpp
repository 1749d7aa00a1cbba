// The relay side of TRendezvousServer: a UDP socket per listed user in relay mode, the sets
// that list users at them, and the forwarding between users who punched each other's port.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>

#include "Log.h"
#include "RendezvousServer.h"
#include "ServerSockets.h"
#include "Wire.h"

namespace {

// Per relay socket and loop turn, so that a flood at one port cannot starve the others.
constexpr int kMaxRelayDatagramsPerTurn = 64;

std::string RangeText(const TServerOptions& o) {
  return std::to_string(o.relay_first_port) + "-" + std::to_string(o.relay_last_port);
}

}  // namespace

void TRendezvousServer::LogMode() const {
  LogEvent(ModeText(options_));
  if (!relay_) return;
  LogEvent("relay: per sending user at most " + std::to_string(kRelayRate.datagrams_per_second) +
           " datagrams/s (burst " + std::to_string(kRelayRate.datagram_burst) + ") and " +
           std::to_string(kRelayRate.bytes_per_second) + " bytes/s (burst " +
           std::to_string(kRelayRate.byte_burst) + "), datagrams of at most " +
           std::to_string(kMaxRelayDatagram) + " bytes");
}

void TRendezvousServer::SyncRelays() {
  const std::vector<TListedUser> listed = registry_.ListedUsers();
  std::unordered_set<TConnId> present;
  for (const TListedUser& u : listed) present.insert(u.conn);
  // Leavers first, so that their ids and ports are free for those who come.
  for (const TConnId user : relay_->Users())
    if (!present.contains(user)) CloseRelay(user);
  std::erase_if(relay_waiting_, [&](TConnId c) { return !present.contains(c); });

  for (const TListedUser& u : listed) {
    if (relay_->PortOf(u.conn)) continue;
    const auto port = relay_->Open(u.conn, u.id, u.login_address, TClock::now(),
                                   [this](std::uint16_t p) { return OpenRelaySocket(p); });
    if (port) {
      relay_waiting_.erase(u.conn);
      LogEvent("relay port " + std::to_string(*port) + " for " + Quoted(u.id));
    } else if (relay_waiting_.insert(u.conn).second) {
      LogEvent("relay: no port of " + RangeText(options_) + " can be bound; " + Quoted(u.id) +
               " is not listed and gets no set until one is free");
    }
  }
}

TRelayTable::EBind TRendezvousServer::OpenRelaySocket(std::uint16_t port) {
  TFd fd;
  try {
    fd = OpenSocket(SOCK_DGRAM | SOCK_NONBLOCK);
  } catch (const std::exception&) {
    return TRelayTable::EBind::GiveUp;  // out of descriptors or memory: no port would do
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = ParseBindAddress(options_.bind_address);
  sa.sin_port = htons(port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return TRelayTable::EBind::PortTaken;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTagRelay | port;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd.Get(), &ev) != 0)
    return TRelayTable::EBind::GiveUp;
  relay_sockets_[port] = std::move(fd);
  return TRelayTable::EBind::Bound;
}

void TRendezvousServer::CloseRelay(TConnId user) {
  const std::string id(relay_->IdOf(user).value_or(""));
  const auto port = relay_->Close(user);
  if (!port) return;
  if (const auto it = relay_sockets_.find(*port); it != relay_sockets_.end()) {
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, it->second.Get(), nullptr);
    relay_sockets_.erase(it);
  }
  LogEvent("relay port " + std::to_string(*port) + " of " + Quoted(id) + " closed");
}

void TRendezvousServer::CloseRelays() {
  if (!relay_) return;
  for (const TConnId user : relay_->Users()) CloseRelay(user);
  relay_waiting_.clear();
}

void TRendezvousServer::ReceiveRelayed(std::uint16_t port) {
  const auto sock = relay_sockets_.find(port);
  if (!relay_ || sock == relay_sockets_.end()) return;
  char buf[kMaxRelayDatagram + 1];
  for (int i = 0; i < kMaxRelayDatagramsPerTurn; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(sock->second.Get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        LogEvent("relay port " + std::to_string(port) + ": receive failed: " + ErrnoText(errno));
      return;
    }
    // Too large for any client to take; no log line, so that a flood makes none either.
    if (static_cast<std::size_t>(n) > kMaxRelayDatagram) continue;
    const TEndpoint source{from.sin_addr.s_addr, ntohs(from.sin_port)};
    const std::string_view data(buf, static_cast<std::size_t>(n));
    const TRelayResult r = relay_->Receive(port, source, data, TClock::now());
    if (r.learned)
      LogEvent("relay: " + Quoted(relay_->IdOf(r.sender).value_or("")) + " punched relay port " +
               std::to_string(port) + " of " + Quoted(relay_->IdOf(r.owner).value_or("")) +
               " from " + EndpointText(source.address, source.port));
    if (r.started_dropping)
      LogEvent("relay: " + Quoted(relay_->IdOf(r.sender).value_or("")) +
               " is over its rate; its datagrams are dropped until it slows down");
    if (r.outcome != ERelay::Forwarded) continue;
    const auto out = relay_sockets_.find(r.from_port);
    if (out == relay_sockets_.end()) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = r.to.address;
    to.sin_port = htons(r.to.port);
    // A datagram the kernel cannot take now is lost, as it could be on any hop.
    ::sendto(out->second.Get(), buf, data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

std::optional<std::uint32_t> TRendezvousServer::SetAddressFor(TConnId id,
                                                              const TConnection& conn) const {
  if (!relay_) return 0;
  if (!relay_->PortOf(id)) return std::nullopt;  // not listed, so it cannot be reached either
  if (!options_.public_address.empty()) return ParseBindAddress(options_.public_address).s_addr;
  // The address this client reached is one it can reach the relay ports at, also when the
  // server listens on every address.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(conn.Fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  return local.sin_addr.s_addr;
}

std::string TRendezvousServer::SetTextAt(std::uint32_t address) const {
  return relay_ ? relay_->SetText(registry_.ListedUsers(), address) : registry_.SetText();
}
