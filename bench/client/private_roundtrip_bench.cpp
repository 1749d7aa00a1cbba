// A message from one client to another and back, two private clients against two plain ones
// (PairFixture.h: the real cores, each logged in to a stand-in server that plays the real
// server's frames). Private: every message is sealed by the sender and opened by the receiver.
// The datagrams go straight between the clients' endpoints.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PairFixture.h"
#include "PrivateDatagram.h"

namespace {

void RoundTripPair(benchmark::State& state, bool both_private) {
  const int trips = static_cast<int>(state.range(0));
  TUiQueue queue;
  TBenchClient alice(queue, "alice");
  TBenchClient bob(queue, "bob");
  const std::optional<std::vector<TPeerKey>> keys = LogInPair(queue, alice, bob, both_private);
  if (!keys) return state.SkipWithError("a client did not log in or answer the offer");
  if (!ListPair(queue, alice, bob, *keys, bob.form.UDPServer().LocalPort(),
                alice.form.UDPServer().LocalPort()))
    return state.SkipWithError("the two clients did not list each other within 30 s");

  int answered = 0;
  int refused = 0;
  // A private client refuses a send while 128 of its messages are unsettled, and its peer
  // acknowledges up to 200 ms late: faster round trips than that reach the bound. The refused
  // message is sent again once the queue has run, as a user would press SendMsg again.
  TBenchClient* owed_by = nullptr;
  std::string owed;
  const auto send = [&](TBenchClient& c, const std::string& text) {
    const std::size_t warnings = c.window.warnings;
    c.Send(text);
    if (c.window.warnings == warnings) return;
    ++refused;
    owed_by = &c;
    owed = text;
  };
  bob.window.on_udp_line = [&](const std::string& line) {
    if (line == "alice Send Message : ping") send(bob, "pong");
  };
  alice.window.on_udp_line = [&](const std::string& line) {
    if (line != "bob Send Message : pong") return;
    if (++answered < trips) send(alice, "ping");
  };
  for (auto _ : state) {
    answered = 0;
    send(alice, "ping");
    const bool done = Pump(queue, [&] {
      if (owed_by) send(*std::exchange(owed_by, nullptr), owed);
      return answered >= trips;
    });
    if (!done) state.SkipWithError("a round trip did not come back within 30 s");
  }
  state.counters["refused"] = refused;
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
