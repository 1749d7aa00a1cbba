// A hostile rendezvous server against the client: sets far larger than any group, and endless
// sets naming ever new endpoints. Each case asserts the bound the client keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "ClientFixture.h"
#include "ConnInfoSet.h"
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

}  // namespace
