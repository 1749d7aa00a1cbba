// Bursts of logins: sets paced to at most one per interval, and a UDP buffer that keeps every
// registration of a burst.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ServerFixture.h"
#include "UdpReceiveBuffer.h"

namespace {

// What getsockopt reports after asking for kUdpReceiveBuffer: twice what was granted, which is
// all of it with CAP_NET_ADMIN (SO_RCVBUFFORCE), else at most net.core.rmem_max.
int ExpectedReceiveBuffer() {
  std::ifstream status("/proc/self/status");
  std::string line;
  unsigned long long caps = 0;
  while (std::getline(status, line))
    if (line.starts_with("CapEff:")) caps = std::stoull(line.substr(7), nullptr, 16);
  constexpr int kCapNetAdmin = 12;
  if (caps & (1ull << kCapNetAdmin)) return 2 * kUdpReceiveBuffer;
  long long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  return 2 * static_cast<int>(std::min<long long>(kUdpReceiveBuffer, rmem_max));
}

TEST_F(ServerTest, UdpSocketHasTheBurstReceiveBuffer) {
  EXPECT_EQ(UdpReceiveBuffer(), ExpectedReceiveBuffer());
}

TEST(UdpReceiveBufferTest, HoldsABurstOf3000RegistrationsUnread) {
  constexpr int kBurst = 3000;
  TFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  if (SetUdpReceiveBuffer(receiver.Get(), kUdpReceiveBuffer) < 2 * kUdpReceiveBuffer)
    GTEST_SKIP() << "the buffer is capped by net.core.rmem_max without CAP_NET_ADMIN";
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(receiver.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::getsockname(receiver.Get(), reinterpret_cast<sockaddr*>(&at), &len), 0);

  TUdpSocket sender;
  for (int i = 0; i < kBurst; ++i)
    sender.SendTo(ntohs(at.sin_port), Registration("u" + std::to_string(i)));
  int received = 0;
  char buf[64];
  while (::recv(receiver.Get(), buf, sizeof buf, MSG_DONTWAIT) > 0) ++received;
  EXPECT_EQ(received, kBurst);
}

// A long interval, so that logins one after another fall into few intervals.
class PacedServerTest : public ServerTest {
 protected:
  static constexpr std::chrono::milliseconds kInterval{300};
  void Adjust(TServerOptions& o) override { o.set_interval = kInterval; }
};

TEST_F(PacedServerTest, UsersJoiningOneAfterAnotherGetAtMostOneSetPerIntervalEndingWithAll) {
  constexpr int kUsers = 50;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<TTestUser>> users;
  std::vector<std::pair<std::string, int>> listed;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(LogIn("user" + std::to_string(i)));
    Register(*users.back());
    listed.emplace_back(users.back()->id, users.back()->udp.Port());
  }
  const std::string all = SetOf(listed);
  std::vector<int> sets(kUsers, 0);
  for (int i = 0; i < kUsers; ++i) {
    SCOPED_TRACE(users[i]->id);
    std::optional<std::string> set;
    do {
      set = users[i]->tcp.NextSet();
      ASSERT_TRUE(set) << "no set listing every user";
      ++sets[i];
    } while (*set != all);
  }
  // Every set was sent between start and now: one at the start, then at most one per interval.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const int allowed = static_cast<int>(elapsed / kInterval) + 1;
  for (int i = 0; i < kUsers; ++i) EXPECT_LE(sets[i], allowed) << users[i]->id;
  RecordProperty("sets_to_the_first_user", sets[0]);
}

}  // namespace
