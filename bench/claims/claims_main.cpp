// Figures for claims of a user's endpoint, through the server in-process on loopback at its
// default bounds, so that any version of it can be measured the same way. One run per process
// (the server's log is process-wide); run several at once with different seeds.
//
//   p2p-bench-claims claim SEED CAP_S   a stranger on V's address re-sends V's registration
//                                       every 0.5 s while 10 % of V's datagrams to the server
//                                       are lost: seconds until U's set lists V at the stranger,
//                                       or "never" within CAP_S
//   p2p-bench-claims talk SEED          V, relayed (all), gets a new outside port mid-chat at a
//                                       random point of its 15 s re-registration period:
//                                       seconds from its first datagram there until messages
//                                       cross both ways again (60 s at most)
//   p2p-bench-claims listen SEED        the same for a V that only listens: seconds until U's
//                                       messages reach it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "RendezvousServer.h"
#include "TestClient.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr auto kReRegistration = 15s;  // the client's period
constexpr auto kRebindCap = 60s;

struct TUser {
  TUser(int tcp_port, std::string user_id) : id(std::move(user_id)), tcp(tcp_port) {
    tcp.Login(id);
  }
  std::string id;
  TTestClient tcp;
  TUdpSocket udp;
};

class TRun {
 public:
  explicit TRun(ERelayMode mode) {
    TServerOptions o;
    o.bind_address = "127.0.0.1";
    o.tcp_port = 0;
    o.udp_port = 0;
    o.relay = mode;
    if (mode != ERelayMode::Off) {
      TUdpSocket probe;
      o.relay_first_port = static_cast<std::uint16_t>(probe.Port());
      o.relay_last_port = static_cast<std::uint16_t>(probe.Port() + 7);
    }
    server_ = std::make_unique<TRendezvousServer>(o);
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~TRun() {
    server_->Stop();
    thread_.join();
  }
  int Tcp() const { return server_->TcpPort(); }
  int Udp() const { return server_->UdpPort(); }

  // Logs in and registers; the port it is listed at in its first set (its relay port in all).
  int Join(TUser& u) {
    u.tcp.Next();  // command 16
    u.udp.SendTo(Udp(), Registration(u.id));
    for (auto set = u.tcp.NextSet(); set; set = u.tcp.NextSet()) {
      const auto at = set->find(u.id + "\r\n127.0.0.1\r\n");
      if (at != std::string::npos) return std::atoi(set->c_str() + at + u.id.size() + 13);
    }
    return 0;
  }
  // Reads the user's frames; answers command 16 unless lost(). The last set read, if any.
  template <typename Lost>
  std::optional<std::string> Serve(TUser& u, Lost lost) {
    std::optional<std::string> set;
    while (const auto f = u.tcp.Next(20ms)) {
      if (f->cmd == CMD_CONN_INFO_SET) set = f->payload;
      if (f->cmd == CMD_OPEN_UDP && !lost()) u.udp.SendTo(Udp(), Registration(u.id));
    }
    return set;
  }

 private:
  std::unique_ptr<TRendezvousServer> server_;
  std::thread thread_;
};

double Seconds(TClock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int Claim(unsigned seed, std::chrono::seconds cap) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution lost(0.1);
  TRun run(ERelayMode::Off);
  TUser u(run.Tcp(), "U"), v(run.Tcp(), "V");
  run.Join(u);
  run.Join(v);
  TUdpSocket stranger;
  const std::string taken = "V\r\n127.0.0.1\r\n" + std::to_string(stranger.Port()) + "\r\n";
  const auto start = TClock::now();
  auto next_registration = start + kReRegistration;
  for (auto next_claim = start; TClock::now() - start < cap;) {
    const auto now = TClock::now();
    if (now >= next_claim) {
      stranger.SendTo(run.Udp(), Registration("V"));
      next_claim += 500ms;
    }
    if (now >= next_registration) {
      if (!lost(rng)) v.udp.SendTo(run.Udp(), Registration("V"));
      next_registration += kReRegistration;
    }
    run.Serve(v, [&] { return lost(rng); });
    if (const auto set = run.Serve(u, [] { return true; }); set && set->find(taken) != set->npos) {
      std::printf("%.1f\n", Seconds(TClock::now() - start));
      return 0;
    }
  }
  std::printf("never in %lld s\n", static_cast<long long>(cap.count()));
  return 0;
}

int Rebind(unsigned seed, bool talking) {
  std::mt19937 rng(seed);
  TRun run(ERelayMode::All);
  TUser u(run.Tcp(), "U"), v(run.Tcp(), "V");
  const int ru = run.Join(u);
  const int rv = run.Join(v);
  const auto registered = TClock::now();
  // Both punch, then chat until the path works.
  u.udp.SendTo(rv, "U : Noop Message");
  v.udp.SendTo(ru, "V : Noop Message");
  for (bool up = false; !up;) {
    u.udp.SendTo(rv, "U Send Message : up?");
    for (auto d = v.udp.Receive(100ms); d && !up; d = v.udp.Receive(10ms))
      up = d->data == "U Send Message : up?";
    if (TClock::now() - registered > 10s) return std::printf("no path\n"), 1;
  }
  // Past the endpoint change limit (10 s after the registration), at a random point of V's
  // re-registration period.
  std::uniform_int_distribution<int> phase_ms(0, 14999);
  const auto rebind = registered + 11s + std::chrono::milliseconds(phase_ms(rng));
  auto next_registration = registered + kReRegistration;
  for (; next_registration < rebind; next_registration += kReRegistration) {
    std::this_thread::sleep_until(next_registration);
    v.udp.SendTo(run.Udp(), Registration("V"));
  }
  std::this_thread::sleep_until(rebind);
  v.udp = TUdpSocket();
  const auto start = TClock::now();
  bool heard = !talking, reached = false;
  if (!talking) v.udp.SendTo(ru, "");
  for (int i = 0; !(heard && reached) && TClock::now() - start < kRebindCap; ++i) {
    if (TClock::now() >= next_registration) {
      v.udp.SendTo(run.Udp(), Registration("V"));
      if (!talking) v.udp.SendTo(ru, "");  // its keepalive
      next_registration += kReRegistration;
    }
    if (talking) v.udp.SendTo(ru, "V Send Message : " + std::to_string(i));
    u.udp.SendTo(rv, "U Send Message : " + std::to_string(i));
    run.Serve(v, [] { return false; });
    run.Serve(u, [] { return false; });
    for (auto d = u.udp.Receive(20ms); d; d = u.udp.Receive(1ms))
      heard |= d->data.starts_with("V Send Message");
    for (auto d = v.udp.Receive(20ms); d; d = v.udp.Receive(1ms))
      reached |= d->data.starts_with("U Send Message");
    std::this_thread::sleep_for(50ms);
  }
  if (heard && reached)
    std::printf("%.1f\n", Seconds(TClock::now() - start));
  else
    std::printf("never in %lld s\n", static_cast<long long>(kRebindCap.count()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[1] : "";
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
  if (what == "claim" && argc > 3) return Claim(seed, std::chrono::seconds(std::atoi(argv[3])));
  if (what == "talk" || what == "listen") return Rebind(seed, what == "talk");
  std::fprintf(stderr, "usage: p2p-bench-claims claim SEED CAP_S | talk SEED | listen SEED\n");
  return 2;
}
