// A message from one client to another and back: two clients (the real TFrmP2PClient core with
// a toolkit-free window, on one UI thread) logged in through the real p2p-rendezvous on
// loopback; alice sends to bob, bob's handler answers, alice's handler sees the answer and
// sends the next. Against a bare UDP ping-pong between two sockets and two threads.
//
// The client registers with the server's UDP port 22015, which it cannot be told otherwise, so
// the server binds it: run this under the machine-wide lock of the fixed UDP ports.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <vector>

#include "BenchWindow.h"
#include "ChildProcess.h"
#include "Loopback.h"
#include "SetServer.h"
#include "UiQueue.h"
#include "uNATClient.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);
// The server's default relay ports. Two users on one machine start relayed and are moved to a
// direct path within seconds; the round trip is measured once they are, as the relay's rate
// (50 datagrams a second per user after a burst of 200) would otherwise be what is measured.
constexpr int kRelayFirst = 40000;
constexpr int kRelayLast = 40999;

bool Relayed(const TPeerClient& peer) {
  return peer.Port >= kRelayFirst && peer.Port <= kRelayLast;
}

struct TClient {
  TClient(TUiQueue& queue, const std::string& id, int tcp_port)
      : form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }) {
    form.FormCreate();
    form.TCPClient().Port = tcp_port;
    form.UDPServer().DefaultPort = FreeLoopbackPort(SOCK_DGRAM);
    window.texts[TEditId::UserId] = id;
    window.texts[TEditId::ServerHost] = "127.0.0.1";
  }
  // Selects the one listed user and presses SendMsg with text.
  void Send(const std::string& text) {
    window.selected = 0;
    window.texts[TEditId::Message] = text;
    form.BtnSendMsgClick();
  }
  TBenchWindow window;
  TFrmP2PClient form;
};

bool Pump(TUiQueue& queue, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    queue.WaitAndRunPending(std::chrono::milliseconds(50));
  }
  return true;
}

void BM_RoundTripClients(benchmark::State& state) {
  const int trips = static_cast<int>(state.range(0));
  TChildProcess server;
  const int tcp_port = FreeLoopbackPort(SOCK_STREAM);
  const std::string log = "/tmp/p2p-bench-roundtrip-" + std::to_string(::getpid()) + ".log";
  server.Start({P2P_RENDEZVOUS, "--bind", "127.0.0.1", "--tcp-port", std::to_string(tcp_port),
                "--udp-port", std::to_string(SERVER_UDP_PORT)},
               log);
  const auto started = std::chrono::steady_clock::now();
  while (ReadFile(log).find("listening") == std::string::npos && server.Running() &&
         std::chrono::steady_clock::now() - started < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ReadFile(log).find("listening") == std::string::npos) {
    std::remove(log.c_str());
    return state.SkipWithError(
        "p2p-rendezvous did not start: it needs UDP port 22015 on 127.0.0.1 (run under flock "
        "/tmp/p2p-test.lock, with no other server running)");
  }
  {
    TUiQueue queue;
    TClient alice(queue, "alice", tcp_port);
    TClient bob(queue, "bob", tcp_port);
    int answered = 0;
    bob.window.on_udp_line = [&bob](const std::string& line) {
      if (line == "alice Send Message : ping") bob.Send("pong");
    };
    alice.window.on_udp_line = [&](const std::string& line) {
      if (line != "bob Send Message : pong") return;
      if (++answered < trips) alice.Send("ping");
    };
    alice.form.SetTCPActive(true);
    bob.form.SetTCPActive(true);
    if (!Pump(queue, [&] {
          return alice.window.users == 1 && bob.window.users == 1 &&
                 alice.form.Peers()[0].Punched && bob.form.Peers()[0].Punched &&
                 !Relayed(alice.form.Peers()[0]) && !Relayed(bob.form.Peers()[0]);
        })) {
      state.SkipWithError("the two clients were not listed to each other directly within 30 s");
    } else {
      for (auto _ : state) {
        answered = 0;
        alice.Send("ping");
        if (!Pump(queue, [&] { return answered >= trips; }))
          state.SkipWithError("a round trip did not come back within 30 s");
      }
    }
    state.SetItemsProcessed(state.iterations() * trips);
  }
  server.Stop();
  std::remove(log.c_str());
}

void BM_RoundTripBareUdp(benchmark::State& state) {
  const int trips = static_cast<int>(state.range(0));
  int a_port = 0;
  int b_port = 0;
  const TFd a = BoundUdpSocket(a_port);
  const TFd b = BoundUdpSocket(b_port);
  timeval tv{5, 0};  // a lost datagram ends the run instead of hanging it
  ::setsockopt(a.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(b.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to_a = Loopback(a_port);
  sockaddr_in to_b = Loopback(b_port);
  const std::string ping = "alice Send Message : ping";
  const std::string pong = "bob Send Message : pong";
  for (auto _ : state) {
    std::thread echo([&] {
      char buf[8192];
      for (int k = 0; k < trips; ++k) {
        if (::recv(b.Get(), buf, sizeof buf, 0) < 0) return;
        ::sendto(b.Get(), pong.data(), pong.size(), 0, reinterpret_cast<sockaddr*>(&to_a),
                 sizeof to_a);
      }
    });
    char buf[8192];
    for (int k = 0; k < trips; ++k) {
      ::sendto(a.Get(), ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&to_b),
               sizeof to_b);
      if (::recv(a.Get(), buf, sizeof buf, 0) < 0) {
        state.SkipWithError("a round trip did not come back within 5 s");
        break;
      }
    }
    echo.join();
  }
  state.SetItemsProcessed(state.iterations() * trips);
}

BENCHMARK(BM_RoundTripClients)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripBareUdp)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
