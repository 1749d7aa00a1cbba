// A hostile rendezvous server against the client: sets far larger than any group, and endless
// sets naming ever new endpoints. Each case asserts the bound the client keeps.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "ClientFixture.h"
#include "ConnInfoSet.h"
#include "KeepalivePlan.h"
#include "KnownSenders.h"
#include "SetBound.h"
#include "UdpProbe.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Counts the datagrams that reach a loopback socket, read on a thread of its own so that the
// socket's buffer does not overflow while the UI thread punches.
class TPunchCounter {
 public:
  TPunchCounter() : thread_([this] { Drain(); }) {}
  ~TPunchCounter() {
    stop_ = true;
    thread_.join();
  }
  int Port() const { return probe_.Port(); }
  int Count() const { return count_.load(); }

 private:
  void Drain() {
    while (!stop_)
      if (probe_.Receive(10ms)) ++count_;
  }
  TUdpProbe probe_{0, "127.0.0.2"};
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

class HostileServerFixture : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    ConnectAndLogin();
    OpenEndpoint();
  }
  // Sends the set and returns once it is applied, with the server log lines it added.
  Lines Apply(const std::string& payload) {
    const std::size_t before = ApplySet(payload);
    PumpFor(20ms);  // a second line would be written in the same hand-off
    return Lines(window.tcp_log.begin() + static_cast<std::ptrdiff_t>(before),
                 window.tcp_log.end());
  }
  std::size_t Punched() const {
    return static_cast<std::size_t>(std::count_if(form->Peers().begin(), form->Peers().end(),
                                                  [](const TPeerClient& p) { return p.Punched; }));
  }
};

// n users u0, u1, ... on 127.0.0.2 at the port.
std::string Users(std::size_t n, int port, std::size_t first = 0) {
  std::string set;
  for (std::size_t i = first; i < first + n; ++i)
    set += "u" + std::to_string(i) + "\r\n127.0.0.2\r\n" + std::to_string(port) + "\r\n";
  return set;
}

TEST_F(HostileServerFixture, ASetIsAppliedUpToTheBoundWithOneLineForTheRest) {
  TPunchCounter peer;
  const std::string own = "abc\r\n127.0.0.1\r\n1\r\n";
  const struct {
    std::string set;
    std::string applied;  // the part the log shows
    std::size_t dropped;
  } cases[] = {
      {Users(kMaxSetUsers, peer.Port()), Users(kMaxSetUsers, peer.Port()), 0},
      {own + Users(kMaxSetUsers, peer.Port()), own + Users(kMaxSetUsers, peer.Port()), 0},
      {Users(kMaxSetUsers + 1, peer.Port()), Users(kMaxSetUsers, peer.Port()), 1},
  };
  int punches = 0;
  for (const auto& c : cases) {
    const Lines log = Apply(c.set);
    Lines expected{ConnInfoLogLine(SplitSetLines(c.applied))};
    if (c.dropped > 0) expected.push_back(SetCutLogLine(c.dropped));
    EXPECT_EQ(log, expected);
    EXPECT_EQ(window.users.size(), kMaxSetUsers);
    EXPECT_EQ(window.users.back(), "u" + std::to_string(kMaxSetUsers - 1));
    EXPECT_EQ(form->Peers().size(), kMaxSetUsers);
    EXPECT_EQ(Punched(), kMaxSetUsers);
    punches += static_cast<int>(kMaxSetUsers);
    PumpFor(50ms);
    EXPECT_LE(peer.Count(), punches) << "more punches than listed users";
  }
}

TEST_F(HostileServerFixture, AHugeSetIsListedPunchedAndLoggedOnlyUpToTheBound) {
  constexpr std::size_t kUsers = 100'000;
  TPunchCounter peer;
  const std::string set = Users(kUsers, peer.Port());
  const Lines log = Apply(set);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], ConnInfoLogLine(SplitSetLines(Users(kMaxSetUsers, peer.Port()))));
  EXPECT_LT(log[0].size(), set.size() / 50) << "the whole set went into the log";
  EXPECT_EQ(log[1], SetCutLogLine(kUsers - kMaxSetUsers));
  EXPECT_EQ(window.users.size(), kMaxSetUsers);
  EXPECT_EQ(Punched(), kMaxSetUsers);
  PumpFor(50ms);
  EXPECT_LE(peer.Count(), static_cast<int>(kMaxSetUsers));
  EXPECT_TRUE(window.checked);
}

TEST_F(HostileServerFixture, EndlessSetsOfNewEndpointsForgetTheOldestSenderFirst) {
  // A peer listed once, then sets that name ever new endpoints on 127.0.0.3 (nobody there).
  // The former peer stays a known sender until kMaxKnownSenders newer endpoints came.
  TUdpProbe former(0, "127.0.0.2");
  Apply("old\r\n127.0.0.2\r\n" + std::to_string(former.Port()) + "\r\n");
  const int port = form->UDPServer().LocalPort();
  std::size_t listed = 0;
  const auto list_more = [&](std::size_t n) {
    while (n > 0) {
      const std::size_t k = std::min(n, kMaxSetUsers);
      std::string set;
      for (std::size_t i = listed; i < listed + k; ++i)
        set += "n" + std::to_string(i) + "\r\n127.0.0.3\r\n" + std::to_string(10000 + i) + "\r\n";
      Apply(set);
      ASSERT_EQ(window.users.size(), k);
      listed += k;
      n -= k;
    }
  };
  const auto shown = [&](const std::string& text) {
    former.SendTo(port, text);
    PumpFor(50ms);
    return !window.udp_log.empty() && window.udp_log.back() == text;
  };
  list_more(kMaxKnownSenders - 1);
  EXPECT_TRUE(shown("still known"));
  list_more(1);
  EXPECT_FALSE(shown("forgotten"));
}

// Many UDP sockets on one victim address, drained on a thread of their own: every datagram that
// reaches any of them is counted.
class TVictim {
 public:
  explicit TVictim(std::size_t sockets) {
    for (std::size_t i = 0; i < sockets; ++i) {
      probes_.push_back(std::make_unique<TUdpProbe>(0, "127.0.0.2"));
      ports_.push_back(probes_.back()->Port());
    }
    thread_ = std::thread([this] { Drain(); });
  }
  ~TVictim() {
    stop_ = true;
    thread_.join();
  }
  const std::vector<int>& Ports() const { return ports_; }
  int Count() const { return count_.load(); }

 private:
  void Drain() {
    while (!stop_) {
      bool any = false;
      for (auto& p : probes_)
        while (p->Receive(0ms)) {
          ++count_;
          any = true;
        }
      if (!any) std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<std::unique_ptr<TUdpProbe>> probes_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

// More descriptors than a default soft limit of 1,024 allows, if the hard limit has them.
bool RaiseDescriptorLimit(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= wanted) return true;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) return false;
  lim.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

TEST_F(HostileServerFixture, SetsEvery10msAtOneVictimReachItWithAtMost200DatagramsPerSecond) {
  // The server lists 1,000 users every 10 ms, all at one victim address, for 30 s. The sets
  // take turns naming two halves of a pool of ports there, so that they name more endpoints
  // than the budget within a period, and each of them again and again.
  constexpr auto kFlood = 30s;
  constexpr std::size_t kUsers = kMaxSetUsers;
  constexpr std::size_t kPool = 2 * kUsers;
  static_assert(kPool > kPunchBudget, "the pool must outnumber the budget");
  if (!RaiseDescriptorLimit(kPool + 256))
    GTEST_SKIP() << "needs " << kPool + 256 << " descriptors for the victim's sockets";
  TVictim victim(kPool);
  std::string frames[2];
  for (int half = 0; half < 2; ++half) {
    std::string set;
    for (std::size_t i = 0; i < kUsers; ++i)
      set += "u" + std::to_string(i) + "\r\n127.0.0.2\r\n" +
             std::to_string(victim.Ports()[static_cast<std::size_t>(half) * kUsers + i]) + "\r\n";
    frames[half] = Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set);
  }

  // The server writes on a thread of its own: this thread serves the UI queue meanwhile.
  std::atomic<bool> writing{true};
  std::atomic<int> sets{0};
  const auto start = std::chrono::steady_clock::now();
  std::thread hostile([&] {
    // A slow build applies fewer sets (the connection holds the server back), never a longer
    // flood.
    for (auto next = start; next < start + kFlood; next += 10ms) {
      std::this_thread::sleep_until(next);
      if (std::chrono::steady_clock::now() >= start + kFlood) break;
      server.Write(frames[sets++ % 2]);
    }
    writing = false;
  });
  while (writing) PumpFor(100ms);
  hostile.join();
  PumpFor(200ms);  // the last set applied, its punches delivered
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = victim.Count() / seconds;
  std::printf("%d sets in %.1f s: %d datagrams reached the victim, %.1f per second\n", sets.load(),
              seconds, victim.Count(), rate);
  EXPECT_TRUE(window.checked);
  EXPECT_EQ(window.users.size(), kUsers);
  EXPECT_LE(rate, 200.0);
  EXPECT_GT(victim.Count(), 0);
}

}  // namespace
