// p2p-bench-minserver: the least a server must do for the burst, as the reference that
// p2p-rendezvous is measured against. Unlike a real server it is told the number of users N in
// advance: it accepts the logins, answers each with command 16, reads the registrations on its
// UDP port and, once all N have registered, builds one set listing them all and writes that one
// buffer to every client. No limits, timeouts, checks of addresses or logging.
//   p2p-bench-minserver --clients N [--bind 127.0.0.1] [--tcp-port P] [--udp-port Q]
// Writes "listening on TCP ..., UDP ..." to standard error once both sockets are bound, as the
// server does, and runs until killed.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "ChildProcess.h"
#include "uP2PCommon.h"

namespace {

// The server asks for this much (server/loop/UdpReceiveBuffer.h): with the same room neither side
// loses registrations that the other would have kept.
constexpr int kUdpReceiveBuffer = 4 * 1024 * 1024;
// Events taken per wait; any beyond wait for the next one, so the value only sets the batch.
constexpr int kMaxEvents = 256;
// A registration is "$20," and at most 10 bytes of id; longer datagrams are not registrations.
constexpr std::size_t kDatagramBuffer = 64;

struct TConn {
  bool open = false;
  TRawHeader header{};
  std::size_t have = 0;   // bytes of the login frame read so far
  std::size_t frame = 0;  // its whole size once the header is in
  bool logged_in = false;
  bool registered = false;
  sockaddr_in endpoint{};  // where the registration came from
  std::string id;
  std::size_t sent = 0;  // bytes of the set written
};

class TMinServer {
 public:
  explicit TMinServer(std::size_t clients) : expected_(clients) {}

  // Binds both sockets; the ports bound are written back (0: the kernel's pick).
  bool Open(const char* bind_text, int& tcp_port, int& udp_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::inet_pton(AF_INET, bind_text, &a.sin_addr) != 1) return false;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int room = kUdpReceiveBuffer;
    if (::setsockopt(udp_, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
      ::setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    a.sin_port = htons(static_cast<std::uint16_t>(tcp_port));
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0)
      return false;
    tcp_port = BoundPort(listener_);
    a.sin_port = htons(static_cast<std::uint16_t>(udp_port));
    if (::bind(udp_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return false;
    udp_port = BoundPort(udp_);
    Watch(listener_, EPOLL_CTL_ADD, EPOLLIN);
    Watch(udp_, EPOLL_CTL_ADD, EPOLLIN);
    return true;
  }

  void Run() {
    epoll_event events[kMaxEvents];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, kMaxEvents, -1);
      for (int k = 0; k < n; ++k) {
        const int fd = events[k].data.fd;
        if (fd == listener_)
          AcceptAll();
        else if (fd == udp_)
          ReadRegistrations();
        else
          OnConnection(fd, events[k].events);
      }
    }
  }

 private:
  static int BoundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  void Watch(int fd, int op, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_, op, fd, &ev);
  }

  void AcceptAll() {
    for (int fd;
         (fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
      if (conns_.size() <= static_cast<std::size_t>(fd)) conns_.resize(fd + 1);
      conns_[fd] = TConn{};
      conns_[fd].open = true;
      Watch(fd, EPOLL_CTL_ADD, EPOLLIN);
    }
  }

  void Close(int fd) {
    ::close(fd);
    conns_[fd].open = false;
  }

  void OnConnection(int fd, std::uint32_t events) {
    TConn& c = conns_[fd];
    if (!c.open) return;
    if (events & EPOLLOUT) WriteSet(fd);
    if (c.open && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) Read(fd);
  }

  // Reads the login frame; whatever follows it is read and dropped. One read per event: the
  // watch is level-triggered, so bytes left over bring the next event, and a read that would
  // only say "nothing more" is saved.
  void Read(int fd) {
    TConn& c = conns_[fd];
    std::uint8_t buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) return Close(fd);
    for (ssize_t i = 0; i < r && !c.logged_in; ++i, ++c.have) {
      if (c.have < kHeaderSize) c.header[c.have] = buf[i];
      if (c.have + 1 == kHeaderSize) {
        const std::int32_t size = DecodeHeader(c.header).DataSize;
        c.frame = kHeaderSize + static_cast<std::size_t>(size > 0 ? size : 0);
      }
      if (c.have + 1 >= kHeaderSize && c.have + 1 == c.frame) Login(fd);
    }
  }

  void Login(int fd) {
    TConn& c = conns_[fd];
    c.logged_in = true;
    c.id = DecodeHeader(c.header).GetUserID();
    by_id_[c.id] = fd;
    TPacketHeader h;
    h.Cmd = CMD_OPEN_UDP;
    const TRawHeader open_udp = EncodeHeader(h);
    // 16 bytes into an empty send buffer: all of them or a broken connection.
    if (::send(fd, open_udp.data(), open_udp.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(open_udp.size()))
      Close(fd);
  }

  void ReadRegistrations() {
    char buf[kDatagramBuffer];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(udp_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (n < 4 || static_cast<std::size_t>(n) > sizeof buf || std::memcmp(buf, "$20,", 4) != 0)
        continue;
      const auto it = by_id_.find(std::string(buf + 4, static_cast<std::size_t>(n) - 4));
      if (it == by_id_.end()) continue;
      TConn& c = conns_[it->second];
      if (c.registered || !c.open) continue;
      c.registered = true;
      c.endpoint = from;
      if (++registered_ == expected_ && set_.empty()) SendSetToAll();
    }
  }

  void SendSetToAll() {
    std::string payload;
    char host[INET_ADDRSTRLEN];
    for (const TConn& c : conns_) {
      if (!c.registered) continue;
      ::inet_ntop(AF_INET, &c.endpoint.sin_addr, host, sizeof host);
      payload +=
          c.id + "\r\n" + host + "\r\n" + std::to_string(ntohs(c.endpoint.sin_port)) + "\r\n";
    }
    TPacketHeader h;
    h.Cmd = CMD_CONN_INFO_SET;
    h.DataSize = static_cast<std::int32_t>(payload.size());
    const TRawHeader raw = EncodeHeader(h);
    set_.assign(raw.begin(), raw.end());
    set_ += payload;
    for (std::size_t fd = 0; fd < conns_.size(); ++fd)
      if (conns_[fd].open && conns_[fd].logged_in) WriteSet(static_cast<int>(fd));
  }

  // Writes what the socket takes now; the rest when it is writable again.
  void WriteSet(int fd) {
    TConn& c = conns_[fd];
    const bool was_waiting = c.sent > 0;
    while (c.sent < set_.size()) {
      const ssize_t n =
          ::send(fd, set_.data() + c.sent, set_.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!was_waiting) Watch(fd, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
        return;
      }
      return Close(fd);
    }
    if (was_waiting) Watch(fd, EPOLL_CTL_MOD, EPOLLIN);
  }

  std::size_t expected_;
  std::size_t registered_ = 0;
  int listener_ = -1;
  int udp_ = -1;
  int epoll_ = -1;
  std::vector<TConn> conns_;  // by descriptor
  std::unordered_map<std::string, int> by_id_;
  std::string set_;  // the one set, once everyone has registered
};

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "p2p-bench-minserver: %s\nusage: p2p-bench-minserver --clients N "
               "[--bind 127.0.0.1] [--tcp-port P] [--udp-port Q]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::unordered_map<std::string, std::string> opt{
      {"bind", "127.0.0.1"}, {"tcp-port", "0"}, {"udp-port", "0"}};
  for (int i = 1; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc)
      return Usage(std::string("bad argument ") + argv[i]);
    opt[argv[i] + 2] = argv[i + 1];
  }
  if (!opt.count("clients")) return Usage("missing --clients");
  const long clients = std::strtol(opt["clients"].c_str(), nullptr, 10);
  if (clients < 1) return Usage("--clients must be at least 1");
  RaiseFdLimit();
  TMinServer server(static_cast<std::size_t>(clients));
  int tcp_port = std::stoi(opt["tcp-port"]), udp_port = std::stoi(opt["udp-port"]);
  if (!server.Open(opt["bind"].c_str(), tcp_port, udp_port)) {
    std::perror("p2p-bench-minserver: cannot open its sockets");
    return 1;
  }
  std::fprintf(stderr, "listening on TCP %s:%d, UDP %s:%d\n", opt["bind"].c_str(), tcp_port,
               opt["bind"].c_str(), udp_port);
  server.Run();
}
