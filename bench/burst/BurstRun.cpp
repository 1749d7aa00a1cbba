/*
 * Drives all clients of a load run from one thread and one epoll loop. Run() prepares ids and UDP
 * sockets, starts the clock, connects the clients together or one by one, and hands each event to
 * OnEvent(), which finishes the connect, sends the login and then feeds received bytes to the
 * client's frame counter. The counter calls back into OnFrame(), which registers over UDP or
 * updates the count of clients holding a full set. That count, or the acceptor's acknowledgements,
 * decides when the run is done; the time of the last progress decides when it gives up.
 */
#include "BurstRun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "FrameCounter.h"
#include "Loopback.h"
#include "uP2PCommon.h"

namespace {

using TClock = std::chrono::steady_clock;
// Client events carry the client's index as their key, so the largest 64-bit value cannot be
// mistaken for one.
constexpr std::uint64_t kAckKey = ~std::uint64_t{0};
// The login's local-address text; the server learns the address from the connection itself.
const std::string kLocalIp = "127.0.0.1";

// Client i's own loopback address, 127.1.x.y: the clients come from different addresses as on
// a network, so a per-address limit of the server does not turn the burst into one user's
// flood; its TCP connection and UDP socket share it, as the server's registration check needs.
sockaddr_in ClientAddress(std::size_t i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<std::uint32_t>(i / 250) << 8 |
                            static_cast<std::uint32_t>(i % 250 + 1));
  return a;
}

struct TClient {
  std::string id;
  int tcp = -1;
  int udp = -1;
  bool login_sent = false;
  bool registered = false;  // sent "$20,"+id at least once
  bool got_set = false;
  std::size_t users = 0;  // of the latest set
  std::unique_ptr<TFrameCounter> counter;
};

class TBurst {
 public:
  explicit TBurst(const TBurstSettings& s) : s_(s), clients_(static_cast<std::size_t>(s.clients)) {}
  ~TBurst() {
    for (TClient& c : clients_) {
      if (c.tcp >= 0) ::close(c.tcp);
      if (c.udp >= 0) ::close(c.udp);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  TBurstResult Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return Fail("epoll_create1 failed");
    if (!Prepare()) return r_;
    const auto start = TClock::now();
    last_progress_ = start;
    if (s_.joins)
      Connect(0);
    else
      for (std::size_t i = 0; i < clients_.size(); ++i) Connect(i);
    std::vector<epoll_event> events(1024);
    std::size_t next_join = 1;
    auto step_start = start;
    auto next_retry = start + s_.reregister;
    for (;;) {
      // The 50 ms timeout keeps the join, retry and give-up checks below running when no socket
      // has anything to report.
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      if (n < 0 && errno != EINTR) return Fail("epoll_wait failed");
      for (int k = 0; k < n; ++k) OnEvent(events[static_cast<std::size_t>(k)]);
      const auto now = TClock::now();
      if (Done()) {
        r_.complete = true;
        r_.seconds = std::chrono::duration<double>(now - start).count();
        break;
      }
      // The wait is bounded so that one lost registration does not stop the later joins.
      // Restarting last_progress_ matters too: otherwise the give-up check below, which uses the
      // same quiet time, could end the run in this very pass.
      if (s_.joins && next_join < clients_.size() &&
          (Joined(next_join - 1) || now - step_start > s_.quiet)) {
        Connect(next_join++);
        step_start = now;
        last_progress_ = now;
      }
      if (s_.reregister.count() > 0 && now >= next_retry) {
        Reregister();
        next_retry = now + s_.reregister;
      }
      // Time is reported up to the last progress, so the idle wait is left out: if the last bytes
      // came at 1.2 s and quiet is 3 s, the run ends shortly after 4.2 s and reports 1.2.
      if (now - last_progress_ > s_.quiet || now - start > s_.cap) {
        r_.seconds = std::chrono::duration<double>(last_progress_ - start).count();
        break;
      }
    }
    std::size_t largest = 0;
    for (const TClient& c : clients_) {
      largest = std::max(largest, c.users);
      if (!c.got_set) ++r_.without_set;
    }
    // With 1000 clients and a largest set of 990 users this gives 10; min() keeps the unsigned
    // subtraction from wrapping if a set lists more than N.
    if (!s_.bare) r_.never_listed = clients_.size() - std::min(largest, clients_.size());
    return r_;
  }

 private:
  // Reads errno, so call it straight after the failing system call, before anything else can
  // change it.
  TBurstResult& Fail(const std::string& what) {
    r_.error = what + " (errno " + std::to_string(errno) + ")";
    return r_;
  }

  // Everything a client needs before the clock starts: its id and, against the server, its
  // UDP socket.
  bool Prepare() {
    char id[32];
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      TClient& c = clients_[i];
      std::snprintf(id, sizeof id, "u%05zu", i);
      c.id = id;
      c.counter = std::make_unique<TFrameCounter>(
          [this, i](std::uint8_t cmd, std::size_t bytes, std::size_t users) {
            OnFrame(i, cmd, bytes, users);
          });
      if (s_.bare) continue;
      c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      const sockaddr_in own = ClientAddress(i);
      if (c.udp < 0 || ::bind(c.udp, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
        Fail("cannot open UDP socket " + std::to_string(i));
        return false;
      }
    }
    if (s_.bare) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kAckKey;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, s_.ack_fd, &ev) != 0) {
        Fail("cannot watch the acceptor's output");
        return false;
      }
    }
    return true;
  }

  void Connect(std::size_t i) {
    TClient& c = clients_[i];
    c.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(s_.tcp_port);
    const sockaddr_in own = ClientAddress(i);
    // A non-blocking connect normally reports EINPROGRESS; the outcome arrives later as a writable
    // event. A client that fails here is not tried again, so the run can then no longer complete.
    if (c.tcp < 0 || ::bind(c.tcp, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        (::connect(c.tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS)) {
      ++r_.connect_failures;
      Close(c);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.tcp, &ev);
  }

  void Close(TClient& c) {
    if (c.tcp >= 0) ::close(c.tcp);
    c.tcp = -1;
  }

  void OnEvent(const epoll_event& ev) {
    if (ev.data.u64 == kAckKey) return ReadAcks();
    TClient& c = clients_[ev.data.u64];
    if (c.tcp < 0) return;
    if (!c.login_sent && (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.tcp, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        ++r_.connect_failures;
        return Close(c);
      }
      SendLogin(c, ev.data.u64);
    }
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(c);
  }

  void SendLogin(TClient& c, std::size_t i) {
    TPacketHeader h;
    h.Cmd = CMD_LOGIN;
    h.SetUserID(c.id);
    h.DataSize = static_cast<std::int32_t>(kLocalIp.size());
    const TRawHeader raw = EncodeHeader(h);
    std::string frame(raw.begin(), raw.end());
    frame += kLocalIp;
    // 25 bytes into an empty send buffer: all of it or a failure.
    if (::send(c.tcp, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size())) {
      ++r_.connect_failures;
      return Close(c);
    }
    c.login_sent = true;
    // A connected socket is writable nearly all the time, so keeping EPOLLOUT would wake the
    // level-triggered loop without cause.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.tcp, &ev);
  }

  void Read(TClient& c) {
    for (;;) {
      const ssize_t n = ::recv(c.tcp, buf_, sizeof buf_, 0);
      if (n > 0) {
        last_progress_ = TClock::now();
        if (!c.counter->Feed(buf_, static_cast<std::size_t>(n))) return Close(c);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      ++r_.closed_by_target;  // end of stream or reset
      return Close(c);
    }
  }

  void OnFrame(std::size_t i, std::uint8_t cmd, std::size_t bytes, std::size_t users) {
    TClient& c = clients_[i];
    if (cmd == CMD_OPEN_UDP) {
      const std::string reg = "$20," + c.id;
      const sockaddr_in to = Loopback(s_.udp_port);
      ::sendto(c.udp, reg.data(), reg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      c.registered = true;
    } else if (cmd == CMD_CONN_INFO_SET) {
      ++r_.sets;
      r_.set_bytes += bytes;
      c.got_set = true;
      const std::size_t n = clients_.size();
      // full_ changes only when a client crosses N: with N = 3, going from 2 users to 3 adds one,
      // another set of 3 changes nothing, and a later set of 2 takes it back.
      if (c.users == n && users != n) --full_;
      if (c.users != n && users == n) ++full_;
      c.users = users;
    }
  }

  void Reregister() {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i].registered && !clients_[i].got_set && clients_[i].tcp >= 0) {
        // Acts as if command 16 had arrived again; the two sizes are not used for that command.
        OnFrame(i, CMD_OPEN_UDP, 0, 0);
        ++r_.reregistrations;
      }
    }
  }

  void ReadAcks() {
    char b[4096];
    const ssize_t n = ::read(s_.ack_fd, b, sizeof b);
    if (n > 0) {
      acks_ += static_cast<std::size_t>(n);
      last_progress_ = TClock::now();
    }
  }

  // The client joined: it holds a set listing everyone so far (acceptor: its login was read).
  // Told to register and registered: the next user joins without waiting for the sets.
  bool Joined(std::size_t i) const { return s_.bare ? acks_ >= i + 1 : clients_[i].registered; }
  bool Done() const { return s_.bare ? acks_ >= clients_.size() : full_ == clients_.size(); }

  const TBurstSettings& s_;
  std::vector<TClient> clients_;
  TBurstResult r_;
  int epoll_ = -1;
  std::size_t full_ = 0;
  std::size_t acks_ = 0;
  TClock::time_point last_progress_;
  std::uint8_t buf_[256 * 1024];
};

}  // namespace

TBurstResult RunBurst(const TBurstSettings& settings) {
  // On the heap because the object holds a 256 KiB receive buffer.
  auto burst = std::make_unique<TBurst>(settings);
  return burst->Run();
}
