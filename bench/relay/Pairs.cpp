// K pairs sending to each other at a steady rate through one relay: p2p-rendezvous --relay
// (each user a relayed client punching its partner), coturn (each user a TURN allocation with
// a channel bound to its partner's relayed address), or straight between the sockets. After
// the set-up, each user sends `rate` stamped datagrams/s of `size` bytes for `seconds`; the
// figures are the latency of what arrives, the loss, and the server's CPU and memory.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Scenarios.h"
#include "ServerProcs.h"
#include "SimClient.h"
#include "Stats.h"
#include "TurnUser.h"

namespace {

// The set-up (logins and punches, or allocations and channels) of a few hundred users takes
// a second or two; past this the run fails instead of hanging.
constexpr auto kSetupCap = std::chrono::seconds(60);
// During the set-up a relayed user whose pair has not heard each other punches again
// this often (the real client punches on each set; the load program does not wait for one).
constexpr auto kSetupPunchEvery = std::chrono::milliseconds(250);
// After the last send: time for what is in flight to arrive before it counts as lost.
constexpr auto kDrain = std::chrono::seconds(1);
// The idle server settles before its memory is read.
constexpr auto kSettle = std::chrono::milliseconds(300);
// The loop's turn bounds how late a send can be; 1 ms keeps 40/s per user smooth.
constexpr auto kTurn = std::chrono::milliseconds(1);

struct TUser {
  std::unique_ptr<TSimClient> sim;
  std::unique_ptr<TTurnUser> turn;
  int fd = -1;  // direct
  sockaddr_in own{};
  bool heard_partner = false;
  std::uint64_t seq = 0;
  TClock::time_point next_send{};
  TClock::time_point last_punch{};
};

class TPairsRun {
 public:
  TPairsRun(const TPaths& paths, const TPairsSettings& s)
      : paths_(paths), s_(s), users_(static_cast<std::size_t>(2 * s.pairs)) {}
  ~TPairsRun() {
    for (TUser& u : users_)
      if (u.fd >= 0) ::close(u.fd);
  }

  std::string Run() {
    const int ports = 2 * s_.pairs + 100;
    if (s_.target == "ours") {
      if (!server_.StartRendezvous(paths_.rendezvous, ports)) throw Fail(server_.Error());
    } else if (s_.target == "coturn") {
      if (!server_.StartTurn(paths_.turnserver, ports)) throw Fail(server_.Error());
    } else if (s_.target != "direct") {
      throw Fail("unknown target " + s_.target);
    }
    const bool served = s_.target != "direct";
    TProcSample idle;
    if (served) {
      std::this_thread::sleep_for(kSettle);
      idle = SampleProcess(server_.Pid());
    }
    const auto setup_start = TClock::now();
    Open();
    while (!AllReady()) {
      if (TClock::now() - setup_start > kSetupCap) throw Fail("set-up not done within 60 s");
      Turn();
      SetupStep();
    }
    const double setup_s = Seconds(TClock::now() - setup_start);
    const TProcSample ready = served ? SampleProcess(server_.Pid()) : TProcSample{};

    // The measured phase: each user's sends spread evenly over the period.
    const auto period =
        std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / s_.rate));
    const auto start = TClock::now();
    for (std::size_t i = 0; i < users_.size(); ++i)
      users_[i].next_send =
          start + period * static_cast<long>(i) / static_cast<long>(users_.size());
    const auto stop_sending = start + std::chrono::duration_cast<TClock::duration>(
                                          std::chrono::duration<double>(s_.seconds));
    measuring_ = true;
    for (auto now = TClock::now(); now < stop_sending + kDrain; now = TClock::now()) {
      if (now < stop_sending) SendDue(now, period);
      Turn();
    }
    const TProcSample end = served ? SampleProcess(server_.Pid()) : TProcSample{};
    if (served && !server_.Running()) throw Fail("the server ended during the run");
    const long peak = served ? PeakRssKiB(server_.Pid()) : 0;
    server_.Stop();

    const double lost =
        sent_ ? 1.0 - static_cast<double>(received_) / static_cast<double>(sent_) : 0;
    const double cpu = end.cpu_seconds - ready.cpu_seconds;
    std::ostringstream o;
    o << "{\"target\": \"" << s_.target << "\", \"pairs\": " << s_.pairs
      << ", \"setup_seconds\": " << Num(setup_s) << ", \"sent\": " << sent_
      << ", \"received\": " << received_ << ", \"loss\": " << Num(lost)
      << ", \"latency_p50_us\": " << Num(Quantile(latency_us_, 0.5))
      << ", \"latency_p99_us\": " << Num(Quantile(latency_us_, 0.99))
      << ", \"server_cpu_seconds\": " << (served ? Num(cpu) : "null")
      << ", \"cpu_us_per_datagram\": "
      << (served && received_ ? Num(cpu * 1e6 / static_cast<double>(received_)) : "null")
      << ", \"idle_rss_kib\": " << (served ? Num(static_cast<double>(idle.rss_kib)) : "null")
      << ", \"ready_rss_kib\": " << (served ? Num(static_cast<double>(ready.rss_kib)) : "null")
      << ", \"end_rss_kib\": " << (served ? Num(static_cast<double>(end.rss_kib)) : "null")
      << ", \"peak_kib\": " << (served ? Num(static_cast<double>(peak)) : "null")
      << ", \"rss_kib_per_user\": "
      << (served ? Num(static_cast<double>(ready.rss_kib - idle.rss_kib) /
                       static_cast<double>(users_.size()))
                 : "null")
      << "}";
    return o.str();
  }

 private:
  static std::runtime_error Fail(const std::string& why) { return std::runtime_error(why); }
  static double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }
  static std::string Id(std::size_t i) { return "k" + std::to_string(i); }
  static std::size_t Partner(std::size_t i) { return i ^ 1; }

  void Open() {
    const sockaddr_in turn_server = Loopback(server_.UdpPort());
    for (std::size_t i = 0; i < users_.size(); ++i) {
      TUser& u = users_[i];
      u.own = OwnAddress(4, i);
      if (s_.target == "ours") {
        u.sim = std::make_unique<TSimClient>(Id(i), u.own, i << 1);
        u.sim->PunchOnly(Id(Partner(i)));
        u.sim->on_datagram = [this, i](TSimClient&, std::string_view d) { OnPayload(i, d); };
        if (!u.sim->OpenUdp(loop_) ||
            !u.sim->Connect(loop_, {server_.TcpPort(), server_.UdpPort()}))
          throw Fail("cannot open user " + std::to_string(i));
      } else if (s_.target == "coturn") {
        u.turn = std::make_unique<TTurnUser>(u.own, turn_server);
        if (!u.turn->Open(loop_, i << 1)) throw Fail("cannot open user " + std::to_string(i));
      } else {
        u.fd = OpenBoundUdp(u.own);
        socklen_t len = sizeof u.own;
        if (u.fd < 0 || ::getsockname(u.fd, reinterpret_cast<sockaddr*>(&u.own), &len) != 0 ||
            !loop_.Watch(u.fd, EPOLLIN, i << 1))
          throw Fail("cannot open user " + std::to_string(i));
      }
    }
  }

  bool AllReady() const {
    for (const TUser& u : users_) {
      if (u.sim && !u.heard_partner) return false;
      if (u.turn && !u.turn->Bound()) return false;
    }
    return true;
  }

  void SetupStep() {
    const auto now = TClock::now();
    for (std::size_t i = 0; i < users_.size(); ++i) {
      TUser& u = users_[i];
      if (u.turn) {
        if (!u.turn->Error().empty()) throw Fail(u.turn->Error());
        u.turn->Step(now, users_[Partner(i)].turn->Relayed());
      } else if (u.sim && !(u.heard_partner && users_[Partner(i)].heard_partner) &&
                 now - u.last_punch >= kSetupPunchEvery && u.sim->SetsReceived() > 0) {
        // Until both have heard each other: the first punch of a pair is not forwarded.
        u.sim->SendTo(Id(Partner(i)), PunchText(Id(i)));
        u.last_punch = now;
      }
    }
  }

  void Turn() {
    loop_.Turn(kTurn, [this](std::uint64_t key, std::uint32_t events) {
      const std::size_t i = key >> 1;
      TUser& u = users_[i];
      if (u.sim) return u.sim->OnEvent(loop_, key & 1, events);
      char buf[2048];
      const int fd = u.turn ? u.turn->Fd() : u.fd;
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return;
        const std::string_view d(buf, static_cast<std::size_t>(n));
        if (!u.turn) {
          OnPayload(i, d);
        } else if (const auto payload = u.turn->Receive(d)) {
          OnPayload(i, *payload);
        }
      }
    });
  }

  void OnPayload(std::size_t i, std::string_view d) {
    users_[i].heard_partner = true;
    if (!measuring_) return;
    const TDatagram g = Classify(d);
    if (g.kind != TDatagram::Chat) return;
    const auto stamp = ParseStamp(g.text);
    if (!stamp) return;
    ++received_;
    latency_us_.push_back(static_cast<double>(NowNs() - stamp->sent_ns) / 1e3);
  }

  void SendDue(TClock::time_point now, TClock::duration period) {
    for (std::size_t i = 0; i < users_.size(); ++i) {
      TUser& u = users_[i];
      while (u.next_send <= now) {
        std::string text = ChatText(Id(i), StampedText(u.seq++, NowNs()));
        if (text.size() < static_cast<std::size_t>(s_.size))
          text.append(static_cast<std::size_t>(s_.size) - text.size(), '.');
        if (u.sim) {
          u.sim->SendTo(Id(Partner(i)), text);
        } else if (u.turn) {
          u.turn->SendChannelData(text);
        } else {
          const sockaddr_in& to = users_[Partner(i)].own;
          ::sendto(u.fd, text.data(), text.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        ++sent_;
        u.next_send += period;
      }
    }
  }

  const TPaths& paths_;
  const TPairsSettings& s_;
  TServerUnderLoad server_;
  TLoadLoop loop_;
  std::vector<TUser> users_;
  bool measuring_ = false;
  std::size_t sent_ = 0;
  std::size_t received_ = 0;
  std::vector<double> latency_us_;
};

}  // namespace

std::string RunPairs(const TPaths& paths, const TPairsSettings& s) {
  return TPairsRun(paths, s).Run();
}
