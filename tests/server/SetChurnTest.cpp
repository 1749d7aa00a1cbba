// One connection that logs in, registers and leaves twenty times a second changes the set at
// every interval, and each change used to cost every listed user a whole set. Through the real
// server on loopback: a listed user receives no more bytes of sets than its budget allows, a
// user reading at 20 kB/s stays connected, and both end with the current list; a set over the
// budget waits, and only the newest waiting one goes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServerFixture.h"
#include "SetBudgets.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// As many users as the attack was measured with: a set listing them is about 8 kB, so the
// pacer alone would send each of them over 50 kB/s.
constexpr int kUsers = 300;
// The attack: a login, its registration and its departure every 50 ms.
constexpr auto kChurnPeriod = 50ms;
constexpr auto kChurnTime = 6s;
// A user on a slow link.
constexpr std::int64_t kSlowReaderBytesPerSecond = 20'000;
// The smallest receive buffer, so the slow reader's pace reaches the server at once.
constexpr int kSlowReaderReceiveBuffer = 4096;
// The real limit is 1 MiB, which a reader falling behind by 30 kB/s reaches only after half a
// minute. Sets at the pacer's rate reach this one within the churn, and it is still three times
// what a 20 kB/s reader can fall behind under the budget (its burst and one set).
constexpr std::size_t kChurnMaxUnsent = 128 * 1024;

class SetChurnTest : public ServerTest {
 protected:
  void Adjust(TServerOptions& o) override {
    o.max_unsent_bytes = kChurnMaxUnsent;
    o.set_interval = kSetInterval;  // the pace of the real server
  }
};

std::size_t FrameBytes(const TServerFrame& f) {
  return kHeaderSize + f.payload.size();
}

TEST_F(SetChurnTest, UserChurningLoginsCostsEachListedUserAtMostItsBudgetAndASlowReaderStays) {
  std::vector<std::unique_ptr<TTestUser>> users;
  std::vector<std::pair<std::string, int>> listed;
  for (int i = 0; i < kUsers; ++i) {
    const std::string id = "user" + std::to_string(i);
    users.push_back(LogIn(id, i == 1 ? kSlowReaderReceiveBuffer : 0));
    Register(*users.back());
    listed.emplace_back(id, users.back()->udp.Port());
  }
  const std::string all = SetOf(listed);
  TTestUser& watcher = *users[0];
  TTestUser& slow = *users[1];

  std::atomic<bool> stop_others = false;
  // Everyone else reads whatever comes, as fast as it comes.
  std::thread others([&] {
    while (!stop_others) {
      for (std::size_t i = 2; i < users.size(); ++i) users[i]->tcp.Drain();
      std::this_thread::sleep_for(10ms);
    }
  });
  std::mutex slow_mutex;
  std::string slow_last_set;
  std::thread slow_reader([&] {
    const auto start = TClock::now();
    std::int64_t read = 0;
    while (!stop_others && !slow.tcp.Ended()) {
      const auto f = slow.tcp.Next(100ms);
      if (!f) continue;
      read += static_cast<std::int64_t>(FrameBytes(*f));
      if (f->cmd == CMD_CONN_INFO_SET) {
        const std::lock_guard lock(slow_mutex);
        slow_last_set = f->payload;
      }
      std::this_thread::sleep_until(start + read * 1'000'000us / kSlowReaderBytesPerSecond);
    }
  });

  // The churn starts once the watcher holds the whole list: every set it reads from then on
  // was sent during the churn, from a balance of at most the burst.
  std::optional<std::string> set;
  do set = watcher.tcp.NextSet(4 * kWait);
  while (set && *set != all);
  ASSERT_TRUE(set) << "the watcher never got the list of every user";

  std::atomic<bool> stop_churn = false;
  std::atomic<int> churns = 0;
  std::thread churn([&] {
    for (int n = 0; !stop_churn; ++n) {
      try {
        TTestClient conn(TcpPort());
        const std::string id = "churn" + std::to_string(n);
        conn.Login(id);
        const auto told = conn.Next();
        if (!told || told->cmd != CMD_OPEN_UDP) continue;
        TUdpSocket().SendTo(UdpPort(), Registration(id));
        std::this_thread::sleep_for(kChurnPeriod);
        ++churns;
      } catch (const std::exception&) {
      }
    }
  });

  const auto start = TClock::now();
  const auto end = start + kChurnTime;
  std::int64_t set_bytes = 0;
  std::int64_t largest = 0;
  int sets = 0;
  for (auto now = start; now < end; now = TClock::now()) {
    const auto f = watcher.tcp.Next(std::chrono::ceil<std::chrono::milliseconds>(end - now));
    if (!f || f->cmd != CMD_CONN_INFO_SET || TClock::now() >= end) continue;
    ++sets;
    set_bytes += static_cast<std::int64_t>(FrameBytes(*f));
    largest = std::max(largest, static_cast<std::int64_t>(FrameBytes(*f)));
  }
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  stop_churn = true;
  churn.join();

  std::cout << "churns: " << churns << " in " << seconds << " s; the watcher got " << sets
            << " sets, " << set_bytes << " bytes: " << sets / seconds << " sets/s, "
            << static_cast<double>(set_bytes) / seconds << " bytes/s\n";
  RecordProperty("set_bytes_per_second", static_cast<int>(set_bytes / seconds));
  ASSERT_GT(churns, 10) << "the churn did not get going";
  EXPECT_GE(sets, 2) << "the churn changed the watcher's list too seldom to measure";
  const auto allowed =
      static_cast<std::int64_t>(kSetByteBurst + kSetBytesPerSecond * seconds) + largest;
  EXPECT_LE(set_bytes, allowed) << "more than the burst, the rate and one set";

  // The latest set wins: once the churn ends, both get the list as it stands.
  do set = watcher.tcp.NextSet(4 * kWait);
  while (set && *set != all);
  EXPECT_TRUE(set) << "the watcher never got the list after the churn";
  const auto deadline = TClock::now() + 4 * kWait;
  bool slow_current = false;
  while (!slow_current && !slow.tcp.Ended() && TClock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const std::lock_guard lock(slow_mutex);
    slow_current = slow_last_set == all;
  }
  stop_others = true;
  slow_reader.join();
  others.join();
  EXPECT_FALSE(slow.tcp.Ended()) << "the slow reader was dropped";
  EXPECT_TRUE(slow_current) << "the slow reader never got the list after the churn";
}

// A budget so small that one set of one user (45 bytes) puts a connection in debt for about a
// second, and no burst: what a user receives next shows which set waited, and that the server
// woke for it with nothing else going on.
constexpr std::int64_t kTinySetBytesPerSecond = 40;

class HeldSetTest : public ServerTest {
 protected:
  void Adjust(TServerOptions& o) override {
    o.set_bytes_per_second = kTinySetBytesPerSecond;
    o.set_byte_burst = 0;
    // No other timer wakes the server meanwhile: the registrations are never lost here.
    o.open_udp_retry_delay = 600s;
  }
};

TEST_F(HeldSetTest, SetOverBudgetWaitsForTheBalanceAndTheNewestReplacesIt) {
  auto alice = LogIn("alice");
  const auto before = TClock::now();
  Register(*alice);
  const std::string alone = SetOf({{"alice", alice->udp.Port()}});
  ASSERT_EQ(alice->tcp.NextSet(), alone) << "a first set goes at once, whatever the budget";
  auto bob = LogIn("bob");
  Register(*bob);
  ASSERT_EQ(bob->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}, {"bob", bob->udp.Port()}}));
  auto carol = LogIn("carol");
  Register(*carol);
  const std::string all =
      SetOf({{"alice", alice->udp.Port()}, {"bob", bob->udp.Port()}, {"carol", carol->udp.Port()}});
  ASSERT_EQ(carol->tcp.NextSet(), all);

  // alice's set listing bob waited for her first set to be paid, and carol's replaced it.
  const auto debt = std::chrono::nanoseconds(1'000'000'000 *
                                             static_cast<std::int64_t>(kHeaderSize + alone.size()) /
                                             kTinySetBytesPerSecond);
  EXPECT_EQ(alice->tcp.NextSet(kWait + std::chrono::ceil<std::chrono::milliseconds>(debt)), all)
      << "not the newest set, or none";
  EXPECT_GE(TClock::now() - before, debt) << "the set did not wait for the budget";
  EXPECT_EQ(bob->tcp.NextSet(kWait + std::chrono::ceil<std::chrono::milliseconds>(debt)), all);
}

}  // namespace
