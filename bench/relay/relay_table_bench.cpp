// The relay's own work per datagram, without sockets: TRelayTable::Receive for a datagram that
// names its sender, between two users whose paths towards each other's relay port are known.
// Private: both answered the offer (SetSecret), the datagram is alice's sealed message, and the
// relay checks her keyed-BLAKE2b proof on it to keep the path's newest counter. Plain: neither
// answered, and the datagram is her basic message with the same text. Learning: each datagram
// comes from a new port of her address once the path went quiet, so each one teaches the path
// (the proof and a fresh counter for private, the rules for all for plain). And the proof check
// alone (RelayProofValid).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "PrivateDatagram.h"
#include "RelayMappings.h"
#include "RelayTable.h"

namespace {

using TClock = TRelayTable::TClock;

constexpr TConnId kAlice = 16, kBob = 17;
constexpr std::uint16_t kFirst = 40000, kLast = 40009;
constexpr std::uint32_t kAliceHome = 0xc6336401;  // 198.51.100.1
constexpr std::uint32_t kBobHome = 0xcb007109;    // 203.0.113.9
// Time between two datagrams of a forwarding run: within the budget's steady rates (50
// datagrams and 64 KiB a second) even for the largest datagram (8 KiB every 200 ms is 40 KiB/s),
// so that every datagram is forwarded and none meets a spent budget.
constexpr auto kForwardGap = std::chrono::milliseconds(200);
// Sealed datagrams made ahead of the timed loop; a learning run seals the next ones (with
// newer counters) with the timing paused when it has used them.
constexpr std::size_t kRing = 4096;

TRelaySecret SecretOf(unsigned char fill) {
  TRelaySecret s{};
  s.fill(fill);
  return s;
}

std::string Text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "the quick brown fox jumps over the lazy dog ";
  text.resize(size);
  return text;
}

// alice and bob with relay ports, each one's path towards the other's port known, private when
// both answered the offer. No registered endpoint: a path learned from one would not be taken
// by another port for plain users (ERouter), and the learning runs need every port alike.
struct TRelayPair {
  explicit TRelayPair(bool both_private) {
    const auto bind = [](std::uint16_t) { return TRelayTable::EBind::Bound; };
    table.Open(kAlice, "alice", kAliceHome, now, bind);
    table.Open(kBob, "bob", kBobHome, now, bind);
    ra = *table.PortOf(kAlice);
    rb = *table.PortOf(kBob);
    if (both_private) {
      table.SetSecret(kAlice, alice_secret);
      table.SetSecret(kBob, bob_secret);
      // Their first proven datagrams teach both paths.
      TPrivateChannel bob_channel{TSessionKeys(TSessionKey{1}, TSessionKey{})};
      table.Receive(rb, alice_endpoint, SealPrivateHello(channel, "alice", alice_secret).datagram,
                    now);
      table.Receive(ra, bob_endpoint, SealPrivateHello(bob_channel, "bob", bob_secret).datagram,
                    now);
    } else {
      table.Receive(rb, alice_endpoint, "alice : Noop Message", now);
      table.Receive(ra, bob_endpoint, "bob : Noop Message", now);
    }
  }
  // alice's sealed messages with that text, counters from her channel's next one on.
  std::vector<std::string> Sealed(const std::string& text, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back(
          SealPrivateMessage(channel, "alice", alice_secret, EMessageForm::ToOne, text).datagram);
    return out;
  }

  TClock::time_point now{};
  TRelayTable table{kFirst, kLast, 8};
  std::uint16_t ra = 0;
  std::uint16_t rb = 0;
  TEndpoint alice_endpoint{kAliceHome, 5000};
  TEndpoint bob_endpoint{kBobHome, 6000};
  TRelaySecret alice_secret = SecretOf(1);
  TRelaySecret bob_secret = SecretOf(3);
  TPrivateChannel channel{TSessionKeys(TSessionKey{}, TSessionKey{1})};
};

// A datagram from alice's known path to bob's port, forwarded.
void Forward(benchmark::State& state, bool both_private) {
  TRelayPair p(both_private);
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  const std::vector<std::string> data =
      both_private ? p.Sealed(text, kRing)
                   : std::vector<std::string>{"alice Send Message : " + text};
  std::size_t i = 0;
  for (auto _ : state) {
    p.now += kForwardGap;
    const TRelayResult r = p.table.Receive(p.rb, p.alice_endpoint, data[i], p.now);
    if (r.outcome != ERelay::Forwarded) return state.SkipWithError("a datagram was not forwarded");
    benchmark::DoNotOptimize(r);
    if (++i == data.size()) i = 0;
  }
  state.counters["datagram_bytes"] = static_cast<double>(data[0].size());
  state.SetItemsProcessed(state.iterations());
}

void BM_RelayForwardPlain(benchmark::State& state) {
  Forward(state, false);
}
void BM_RelayForwardPrivate(benchmark::State& state) {
  Forward(state, true);
}

// Each datagram from another port of alice's address than her known path, once the path has
// been quiet for kPathInUseWindow: each one teaches the path anew, then is forwarded.
void Learn(benchmark::State& state, bool both_private) {
  TRelayPair p(both_private);
  const std::string text = Text(static_cast<std::size_t>(state.range(0)));
  std::vector<std::string> data = both_private
                                      ? p.Sealed(text, kRing)
                                      : std::vector<std::string>{"alice Send Message : " + text};
  std::size_t i = 0;
  std::uint16_t port = 7000;
  for (auto _ : state) {
    p.now += kPathInUseWindow + kForwardGap;
    port = port == 7000 ? 7001 : 7000;
    const TRelayResult r = p.table.Receive(p.rb, TEndpoint{kAliceHome, port}, data[i], p.now);
    if (!r.learned || r.outcome != ERelay::Forwarded)
      return state.SkipWithError("a datagram did not teach the path");
    benchmark::DoNotOptimize(r);
    if (++i == data.size()) {
      i = 0;
      // A proven datagram teaches only with a counter newer than the last taken.
      if (both_private) {
        state.PauseTiming();
        data = p.Sealed(text, kRing);
        state.ResumeTiming();
      }
    }
  }
  state.counters["datagram_bytes"] = static_cast<double>(data[0].size());
  state.SetItemsProcessed(state.iterations());
}

void BM_RelayLearnPlain(benchmark::State& state) {
  Learn(state, false);
}
void BM_RelayLearnPrivate(benchmark::State& state) {
  Learn(state, true);
}

// The proof check alone, on alice's sealed message.
void BM_RelayProofCheck(benchmark::State& state) {
  TRelayPair p(true);
  const std::string datagram = p.Sealed(Text(static_cast<std::size_t>(state.range(0))), 1)[0];
  for (auto _ : state) {
    const bool valid = RelayProofValid(datagram, p.alice_secret);
    if (!valid) return state.SkipWithError("the proof did not check");
    benchmark::DoNotOptimize(valid);
  }
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
  state.SetItemsProcessed(state.iterations());
}

// A short chat line, a long one, and the longest text a 5-byte id can seal.
void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(32)->Arg(1000)->Arg(static_cast<std::int64_t>(MaxPrivateText(5)));
}

BENCHMARK(BM_RelayForwardPlain)->Apply(Sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_RelayForwardPrivate)->Apply(Sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_RelayLearnPlain)->Apply(Sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_RelayLearnPrivate)->Apply(Sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_RelayProofCheck)->Apply(Sizes)->MeasureProcessCPUTime();

}  // namespace
