// A message from one client to another and back, two private clients against two plain ones:
// the real TFrmP2PClient cores with toolkit-free windows on one UI thread, each logged in to a
// stand-in server of its own (TSetServer) that plays the real server's frames. Private: the
// server offers private chat (frame 32), reads the client's answer (frame 34) for its public
// key, sends the set listing both users and then the keys frame (35) with both keys, as the real
// server does after each set; every message is then sealed by the sender and opened by the
// receiver. Plain: the same without the offer, so neither client has a channel.
//
// No command 16: nobody registers over UDP, so nothing goes to the fixed port 22015 and no lock
// is needed. The bench opens each client's endpoint itself to know its port before the sets.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "BenchWindow.h"
#include "ChildProcess.h"
#include "Loopback.h"
#include "PrivateDatagram.h"
#include "PrivateFrames.h"
#include "SetServer.h"
#include "UiQueue.h"
#include "uNATClient.h"
#include "uP2PCommon.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

bool Pump(TUiQueue& queue, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    queue.WaitAndRunPending(std::chrono::milliseconds(5));
  }
  return true;
}

struct TClient {
  TClient(TUiQueue& queue, const std::string& name)
      : id(name), form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }) {
    form.FormCreate();
    form.TCPClient().Port = server.Port();
    form.UDPServer().DefaultPort = FreeLoopbackPort(SOCK_DGRAM);
    window.texts[TEditId::edUserID] = id;
    window.texts[TEditId::edTCPHost] = "127.0.0.1";
  }
  // Selects the one listed user and presses SendMsg with text.
  void Send(const std::string& text) {
    window.selected = 0;
    window.texts[TEditId::edMsg] = text;
    form.BtnSendMsgClick();
  }
  // The client's answer to the offer, read from the server's side while the UI thread runs:
  // its public key, or nothing when no valid frame 34 came.
  std::optional<TWireKey> ReadAnswer(TUiQueue& queue) {
    std::string got;
    const std::size_t want = kHeaderSize + kPrivateKeySize;
    Pump(queue, [&] {
      char buf[256];
      const ssize_t n = ::recv(server.ClientFd(), buf, want - got.size(), MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      return got.size() >= want;
    });
    if (got.size() < want) return std::nullopt;
    const TKeyRead read = ReadPrivateKey(std::string_view(got).substr(kHeaderSize));
    if (read.status != EPrivateFrame::Read) return std::nullopt;
    return read.key;
  }

  std::string id;
  TSetServer server;
  TBenchWindow window;
  TFrmP2PClient form;
};

void RoundTripPair(benchmark::State& state, bool both_private) {
  const int trips = static_cast<int>(state.range(0));
  TUiQueue queue;
  TClient alice(queue, "alice");
  TClient bob(queue, "bob");
  std::vector<TPeerKey> keys;
  for (TClient* c : {&alice, &bob}) {
    c->form.SetTCPActive(true);
    if (!c->server.AcceptLogin()) return state.SkipWithError("a client did not log in");
    if (both_private) {
      TRelaySecret secret{};
      secret.fill(static_cast<unsigned char>(c->id.size()));
      c->server.SendFrame(CMD_PRIVATE_OFFER, PrivateOfferPayload(secret));
      const std::optional<TWireKey> key = c->ReadAnswer(queue);
      if (!key) return state.SkipWithError("a client did not answer the offer");
      keys.push_back({c->id, *key});
    }
    c->form.UDPServer().Open();
  }
  // Both users, each at its endpoint, in every set: each client skips its own entry.
  const std::string set =
      "alice\r\n127.0.0.1\r\n" + std::to_string(alice.form.UDPServer().LocalPort()) +
      "\r\nbob\r\n127.0.0.1\r\n" + std::to_string(bob.form.UDPServer().LocalPort()) + "\r\n";
  for (TClient* c : {&alice, &bob}) {
    c->server.SendFrame(CMD_CONN_INFO_SET, set);
    if (both_private) c->server.SendFrame(CMD_PRIVATE_KEYS, *PrivateKeysPayload(keys));
  }
  const auto ready = [&](TClient& c, const std::string& peer) {
    return c.window.users == 1 && c.form.Peers()[0].Punched &&
           (c.form.PrivateChat().ChannelOf(peer) != nullptr) == both_private;
  };
  if (!Pump(queue, [&] { return ready(alice, "bob") && ready(bob, "alice"); }))
    return state.SkipWithError("the two clients did not list each other within 30 s");

  int answered = 0;
  bob.window.on_udp_line = [&bob](const std::string& line) {
    if (line == "alice Send Message : ping") bob.Send("pong");
  };
  alice.window.on_udp_line = [&](const std::string& line) {
    if (line != "bob Send Message : pong") return;
    if (++answered < trips) alice.Send("ping");
  };
  for (auto _ : state) {
    answered = 0;
    alice.Send("ping");
    if (!Pump(queue, [&] { return answered >= trips; }))
      state.SkipWithError("a round trip did not come back within 30 s");
  }
  state.counters["private_channels"] = static_cast<double>(alice.form.PrivateChat().ChannelCount() +
                                                           bob.form.PrivateChat().ChannelCount());
  state.SetItemsProcessed(state.iterations() * trips);
}

void BM_RoundTripPairPrivate(benchmark::State& state) {
  RoundTripPair(state, true);
}
void BM_RoundTripPairPlain(benchmark::State& state) {
  RoundTripPair(state, false);
}

// What private chat adds to each message at its two ends, without the clients around it: the
// sender seals "ping" (SealPrivateMessage: the AEAD and the relay MAC) and the receiver opens it
// (OpenPrivate, its channel found by the sender's id). A round trip does this twice.
void BM_PrivateSealOpen(benchmark::State& state) {
  TPrivateChannel alice{TSessionKeys(TSessionKey{}, TSessionKey{1})};
  TPrivateChannel bob{TSessionKeys(TSessionKey{1}, TSessionKey{})};
  TRelaySecret secret{};
  const TChannelLookup lookup = [&bob](std::string_view id) {
    return id == "alice" ? &bob : nullptr;
  };
  for (auto _ : state) {
    const TPrivateSealed sealed =
        SealPrivateMessage(alice, "alice", secret, EMessageForm::ToOne, "ping");
    const TPrivateOpened opened = OpenPrivate(sealed.datagram, lookup);
    if (opened.status != EPrivateOpen::Opened || opened.text != "ping")
      return state.SkipWithError("the message did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RoundTripPairPrivate)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripPairPlain)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrivateSealOpen)->MeasureProcessCPUTime();

}  // namespace
