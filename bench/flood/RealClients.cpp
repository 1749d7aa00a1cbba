#include "RealClients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "FrameCounter.h"
#include "Loopback.h"
#include "uP2PCommon.h"

namespace {

using TClock = std::chrono::steady_clock;
// The login's local-address text; the server learns the address from the connection itself.
const std::string kLocalIp = "127.0.0.1";
// Events per wait: more than the clients that are busy at once (one starts every 100 ms).
constexpr int kMaxEvents = 64;

// Client i's own address, 127.4.x.y: apart from the flood's 127.3.0.0/24.
sockaddr_in OwnAddress(std::size_t i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (4u << 16) | static_cast<std::uint32_t>(i / 250) << 8 |
                            static_cast<std::uint32_t>(i % 250 + 1));
  return a;
}

double Since(TClock::time_point t) {
  return std::chrono::duration<double>(TClock::now() - t).count();
}

struct TClient {
  std::string id;
  int tcp = -1;
  int udp = -1;
  TClock::time_point start;
  bool started = false;
  std::unique_ptr<TFrameCounter> counter;
};

class TReal {
 public:
  explicit TReal(const TRealSettings& s)
      : s_(s), clients_(static_cast<std::size_t>(s.clients)), r_{} {
    r_.clients.resize(clients_.size());
  }
  ~TReal() {
    for (TClient& c : clients_) {
      if (c.tcp >= 0) ::close(c.tcp);
      if (c.udp >= 0) ::close(c.udp);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  TRealResult Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const auto start = TClock::now();
    std::size_t next = 0;
    epoll_event events[kMaxEvents];
    for (;;) {
      const auto now = TClock::now();
      while (next < clients_.size() && now >= start + s_.interval * static_cast<int>(next))
        Start(next++);
      if (next == clients_.size() && AllSettled(now)) break;
      const int n = ::epoll_wait(epoll_, events, kMaxEvents, 10);
      for (int k = 0; k < n; ++k) OnEvent(events[k]);
    }
    return r_;
  }

 private:
  bool AllSettled(TClock::time_point now) const {
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const TRealClient& c = r_.clients[i];
      if (!c.failed && c.first_set < 0 && now - clients_[i].start < s_.watch) return false;
    }
    return true;
  }

  void Start(std::size_t i) {
    TClient& c = clients_[i];
    char id[32];
    std::snprintf(id, sizeof id, "r%04zu", i);
    c.id = id;
    c.counter = std::make_unique<TFrameCounter>(
        [this, i](std::uint8_t cmd, std::size_t, std::size_t) { OnFrame(i, cmd); });
    c.start = TClock::now();
    c.started = true;
    const sockaddr_in own = OwnAddress(i);
    const sockaddr_in to = Loopback(s_.tcp_port);
    c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    c.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.udp < 0 || c.tcp < 0 ||
        ::bind(c.udp, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        ::bind(c.tcp, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
        (::connect(c.tcp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
         errno != EINPROGRESS))
      return Fail(i);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.tcp, &ev);
  }

  void Fail(std::size_t i) {
    r_.clients[i].failed = true;
    if (clients_[i].tcp >= 0) ::close(clients_[i].tcp);
    clients_[i].tcp = -1;
  }

  void OnEvent(const epoll_event& ev) {
    const std::size_t i = ev.data.u64;
    TClient& c = clients_[i];
    if (c.tcp < 0) return;
    if (r_.clients[i].connected < 0 && (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.tcp, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Fail(i);
      r_.clients[i].connected = Since(c.start);
      SendLogin(i);
      if (c.tcp < 0) return;
    }
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(i);
  }

  void SendLogin(std::size_t i) {
    TClient& c = clients_[i];
    TPacketHeader h;
    h.Cmd = CMD_LOGIN;
    h.SetUserID(c.id);
    h.DataSize = static_cast<std::int32_t>(kLocalIp.size());
    const TRawHeader raw = EncodeHeader(h);
    std::string frame(raw.begin(), raw.end());
    frame += kLocalIp;
    // 25 bytes into an empty send buffer: all of them or a broken connection.
    if (::send(c.tcp, frame.data(), frame.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(frame.size()))
      return Fail(i);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.tcp, &ev);
  }

  void Read(std::size_t i) {
    TClient& c = clients_[i];
    for (;;) {
      const ssize_t n = ::recv(c.tcp, buf_, sizeof buf_, 0);
      if (n > 0) {
        if (!c.counter->Feed(buf_, static_cast<std::size_t>(n))) return Fail(i);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      // The server ended the connection: a real client would have to log in again.
      if (r_.clients[i].first_set < 0) return Fail(i);
      ::close(c.tcp);
      c.tcp = -1;
      return;
    }
  }

  void OnFrame(std::size_t i, std::uint8_t cmd) {
    TClient& c = clients_[i];
    TRealClient& t = r_.clients[i];
    if (cmd == CMD_OPEN_UDP) {
      if (t.open_udp < 0) t.open_udp = Since(c.start);
      const std::string reg = "$20," + c.id;
      const sockaddr_in to = Loopback(s_.udp_port);
      ::sendto(c.udp, reg.data(), reg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else if (cmd == CMD_CONN_INFO_SET && t.first_set < 0) {
      t.first_set = Since(c.start);
    }
  }

  const TRealSettings& s_;
  std::vector<TClient> clients_;
  TRealResult r_;
  int epoll_ = -1;
  std::uint8_t buf_[64 * 1024];
};

}  // namespace

TRealResult RunRealClients(const TRealSettings& settings) {
  auto real = std::make_unique<TReal>(settings);
  return real->Run();
}
