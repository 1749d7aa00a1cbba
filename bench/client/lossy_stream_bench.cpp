// A stream of messages from alice to bob through a lossy path, two reliable private clients
// against two plain ones (PairFixture.h: the real cores, each logged in to a stand-in server).
// Each lists the other at a TLossyForwarder's socket on loopback, which drops each datagram,
// either way, with the run's loss probability (seeded). Private: every message is numbered,
// acknowledged and resent until it is shown or reported not delivered. Plain: each message is
// one datagram, sent once.
//
// The sender sends whenever it may: private, until the client refuses (its bound of unsettled
// messages, a warning box on the window) and again once an acknowledgement settled some; plain,
// while fewer than the same bound are in flight (sent, and neither shown nor dropped by the
// forwarder), so that the kernel never drops one and the loss is the forwarder's alone. The
// stream ends when every message is shown at bob or reported "Not delivered" at alice (plain:
// shown or dropped). Wall time and the process's CPU time cover the stream; the forwarder's
// thread CPU is reported apart so that the clients' own can be told.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LossyForwarder.h"
#include "PairFixture.h"

namespace {

// The plain sender's window: the private client's own bound, so that both streams may have as
// many messages on the way.
constexpr std::size_t kPlainWindow = kAckWindow;
// Far longer than a stream of 2,000 takes at 5 % loss (each message's last resend is within
// kDeliverWithin, 30 s, of its first send).
constexpr auto kStreamDeadline = std::chrono::seconds(120);
// The same drops in every run of a loss rate, so that private and plain face the same path.
constexpr std::uint64_t kLossSeed = 0x5eed'1055;
// Long enough for many ticks of every timer of an idle pair (the delivery ticker's 50 ms).
constexpr auto kIdleMeasure = std::chrono::seconds(1);
// About a line of chat: "m" and the number, then words up to this many characters.
constexpr std::size_t kTextSize = 48;
constexpr std::string_view kShownPrefix = "alice Send Message : m";
constexpr std::string_view kReportPrefix = "Not delivered to bob (";

std::string Text(int k) {
  std::string text = std::to_string(k);
  text = "m" + std::string(6 - std::min<std::size_t>(6, text.size()), '0') + text;
  text += " the quick brown fox jumps over the lazy dog";
  text.resize(kTextSize, '.');
  return text;
}

// The message number after prefix in line, or -1.
int NumberAfter(const std::string& line, std::string_view prefix) {
  if (line.compare(0, prefix.size(), prefix) != 0) return -1;
  int k = 0;
  std::size_t i = prefix.size();
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) k = k * 10 + (line[i] - '0');
  return i == prefix.size() ? -1 : k;
}

void PumpFor(TUiQueue& queue, std::chrono::steady_clock::duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  Pump(queue, [&] { return std::chrono::steady_clock::now() >= until; });
}

double ProcessCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void LossyStream(benchmark::State& state, bool both_private) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  const int n = static_cast<int>(state.range(1));
  TUiQueue queue;
  TBenchClient alice(queue, "alice");
  TBenchClient bob(queue, "bob");
  const std::optional<std::vector<TPeerKey>> keys = LogInPair(queue, alice, bob, both_private);
  if (!keys) return state.SkipWithError("a client did not log in or answer the offer");
  TLossyForwarder path(alice.form.UDPServer().LocalPort(), bob.form.UDPServer().LocalPort(),
                       kLossSeed + static_cast<std::uint64_t>(state.range(0)));
  if (!ListPair(queue, alice, bob, *keys, path.PortOfB(), path.PortOfA()))
    return state.SkipWithError("the two clients did not list each other within 30 s");
  // The punches and hellos of the listing pass before the loss starts.
  PumpFor(queue, std::chrono::milliseconds(200));
  // What the pair costs with nothing to send, per second (the tickers, the bench's own loop):
  // a stream that lasts longer pays it for longer.
  const double idle0 = ProcessCpuSeconds();
  PumpFor(queue, kIdleMeasure);
  const double idle_cpu_per_s =
      (ProcessCpuSeconds() - idle0) / std::chrono::duration<double>(kIdleMeasure).count();

  std::vector<int> times_shown(static_cast<std::size_t>(n), 0);
  std::vector<bool> reported(static_cast<std::size_t>(n), false);
  int shown = 0, duplicates = 0, out_of_order = 0, not_delivered = 0, settled = 0, highest = -1;
  bob.window.on_udp_line = [&](const std::string& line) {
    const int k = NumberAfter(line, kShownPrefix);
    if (k < 0 || k >= n) return;
    if (times_shown[k]++ > 0) {
      ++duplicates;
    } else {
      ++shown;
      if (!reported[k]) ++settled;
    }
    if (k < highest) ++out_of_order;
    highest = std::max(highest, k);
  };
  alice.window.on_udp_line = [&](const std::string& line) {
    // The reason in brackets comes before the text.
    if (line.compare(0, kReportPrefix.size(), kReportPrefix) != 0) return;
    const std::size_t text_at = line.find("): m");
    const int k = text_at == std::string::npos ? -1 : NumberAfter(line.substr(text_at + 4), "");
    if (k < 0 || k >= n || reported[k]) return;
    reported[k] = true;
    ++not_delivered;
    if (times_shown[k] == 0) ++settled;
  };

  int sent = 0, refused = 0;
  // Private: the unsettled count at the last refusal; no new try until it is lower.
  std::size_t refused_at = std::numeric_limits<std::size_t>::max();
  double cpu = 0, forwarder_cpu = 0;
  for (auto _ : state) {
    path.SetLoss(loss);
    const double cpu0 = ProcessCpuSeconds();
    const double forwarder0 = path.CpuSeconds();
    const auto deadline = std::chrono::steady_clock::now() + kStreamDeadline;
    const auto may_send = [&] {
      if (both_private) return alice.form.ReliableChat().Unsettled() < refused_at;
      return static_cast<std::uint64_t>(sent) - static_cast<std::uint64_t>(shown) -
                 path.AToB().dropped <
             kPlainWindow;
    };
    const auto done = [&] {
      if (both_private) return settled >= n;
      return sent == n && static_cast<std::uint64_t>(shown) + path.AToB().dropped >=
                              static_cast<std::uint64_t>(n);
    };
    while (!done()) {
      while (sent < n && may_send()) {
        const std::size_t warnings = alice.window.warnings;
        alice.Send(Text(sent));
        if (alice.window.warnings != warnings) {
          ++refused;
          refused_at = alice.form.ReliableChat().Unsettled();
          break;
        }
        refused_at = std::numeric_limits<std::size_t>::max();
        ++sent;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the stream did not end within 120 s");
        break;
      }
      queue.WaitAndRunPending(std::chrono::milliseconds(5));
    }
    cpu = ProcessCpuSeconds() - cpu0;
    forwarder_cpu = path.CpuSeconds() - forwarder0;
  }
  const auto a_to_b = path.AToB();
  const auto b_to_a = path.BToA();
  state.counters["private_channels"] = static_cast<double>(alice.form.PrivateChat().ChannelCount() +
                                                           bob.form.PrivateChat().ChannelCount());
  state.counters["shown"] = shown;
  state.counters["duplicates"] = duplicates;
  state.counters["out_of_order"] = out_of_order;
  state.counters["not_delivered"] = not_delivered;
  state.counters["refused"] = refused;
  state.counters["cpu_s"] = cpu;
  state.counters["forwarder_cpu_s"] = forwarder_cpu;
  state.counters["idle_cpu_per_s"] = idle_cpu_per_s;
  state.counters["a_to_b"] = static_cast<double>(a_to_b.passed + a_to_b.dropped);
  state.counters["a_to_b_dropped"] = static_cast<double>(a_to_b.dropped);
  state.counters["b_to_a"] = static_cast<double>(b_to_a.passed + b_to_a.dropped);
  state.counters["b_to_a_dropped"] = static_cast<double>(b_to_a.dropped);
  state.SetItemsProcessed(shown);
}

void BM_LossyStreamPrivate(benchmark::State& state) {
  LossyStream(state, true);
}
void BM_LossyStreamPlain(benchmark::State& state) {
  LossyStream(state, false);
}

// Arguments: loss in percent, messages in the stream; the same for both pairs.
void StreamArgs(benchmark::internal::Benchmark* b) {
  b->Args({1, 2000})->Args({5, 2000})->Iterations(1)->UseRealTime()->MeasureProcessCPUTime()->Unit(
      benchmark::kMillisecond);
}
BENCHMARK(BM_LossyStreamPrivate)->Apply(StreamArgs);
BENCHMARK(BM_LossyStreamPlain)->Apply(StreamArgs);

}  // namespace
