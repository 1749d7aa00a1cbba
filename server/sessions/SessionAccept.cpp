// Accepting connections within the limits on those without a login.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ClientSessions.h"
#include "Log.h"
#include "ServerSockets.h"

namespace {

// Per loop turn, so that a flood of connections cannot starve the rest; a turn is short, so
// this still accepts tens of thousands a second.
constexpr int kMaxAcceptsPerTurn = 256;

}  // namespace

void TClientSessions::AcceptAll() {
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
        repeats_.Log("out of file descriptors",
                     "rejection of a connection: out of file descriptors");
        continue;
      }
    }
    // Errors of one pending connection (aborted, network errors) leave the others acceptable.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == ENETDOWN ||
        err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH ||
        err == EOPNOTSUPP || err == ENETUNREACH)
      continue;
    repeats_.Log("accept failed", "accept failed: " + ErrnoText(err));
    return;
  }
}

void TClientSessions::AcceptOne(int fd, const sockaddr_in& peer) {
  const std::uint32_t address = peer.sin_addr.s_addr;
  // Up to kMaxAcceptsPerTurn connections are accepted before any is read: a user's login may
  // be waiting in a socket that a flood from its address would otherwise push out.
  MakeRoom([&] { return pending_.CountFrom(address) >= limits_.max_pending_per_address; },
           [&] { return pending_.SilentLongestFrom(address); },
           "closed to make room: too many connections without a login from its address",
           "too many connections from your address");
  MakeRoom([&] { return pending_.Count() >= limits_.max_pending_logins; },
           [&] { return pending_.SilentLongestOfHeaviest(); },
           "closed to make room: too many connections without a login",
           "too many connections are logging in");
  const TConnId id = next_id_++;
  const auto it = conns_.try_emplace(id, TSession{TConnection(TFd(fd), peer), false, {}}).first;
  try {
    loop_.Add(fd, EPOLLIN, [this, id](std::uint32_t events) { OnConnectionEvent(id, events); });
  } catch (const std::exception& e) {
    repeats_.Log("rejection of a connection",
                 "rejection of " + it->second.conn.PeerText() + ": " + e.what());
    conns_.erase(it);
    return;
  }
  pending_.Add(id, address, TClock::now());
}

bool TClientSessions::Evict(std::optional<TConnId> id, const std::string& reason,
                            std::string_view told) {
  if (!id) return false;
  Refuse(*id, reason, told);
  return true;
}

void TClientSessions::MakeRoom(const std::function<bool()>& full,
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
      const std::size_t before = it->second.conn.Received();
      OnConnectionEvent(*id, EPOLLIN);
      const auto after = conns_.find(*id);
      if (after == conns_.end() || after->second.conn.Received() != before) continue;
    }
    Evict(id, reason, told);
  }
}

void TClientSessions::ExpireLogins() {
  for (const TConnId id : pending_.TakeExpired(TClock::now()))
    Refuse(id, "no login within " + std::to_string(limits_.login_timeout.count()) + " ms",
           "no login within " + std::to_string(limits_.login_timeout.count()) + " ms");
}
