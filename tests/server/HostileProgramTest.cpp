// Hostile clients against the p2p-rendezvous program: a log nobody reads, a flood of junk
// datagrams, and an attacker holding the descriptors. Each case asserts what must still be
// served, and how much may be logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Options.h"
#include "RepeatLog.h"
#include "ServerProcess.h"
#include "TestClient.h"
#include "uP2PCommon.h"

namespace {

struct TUser {
  explicit TUser(int port) : tcp(port) {}
  TTestClient tcp;
  TUdpSocket udp;
};

// Logs in; nothing unless command 16 came.
std::unique_ptr<TUser> TryLogIn(const TServerProcess& server, const std::string& id) {
  auto user = std::make_unique<TUser>(server.TcpPort());
  try {
    user->tcp.Login(id);
  } catch (const std::exception&) {
    return nullptr;  // closed before the login could be sent
  }
  const auto frame = user->tcp.Next();
  if (!frame || frame->cmd != CMD_OPEN_UDP) return nullptr;
  return user;
}

void SendJunk(const TServerProcess& server, int count) {
  TUdpSocket junk;
  for (int i = 0; i < count; ++i) junk.SendTo(server.UdpPort(), "junk " + std::to_string(i));
}

std::vector<std::string> LinesWith(const std::string& log, const std::string& what) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(what) != std::string::npos) out.push_back(line);
  return out;
}

TEST(HostileProgramTest, LogPipeNobodyReadsStopsNothing) {
  TServerProcess server({}, TServerProcess::EStderr::UnreadPipe);
  ASSERT_TRUE(server.Started()) << server.Log();
  SendJunk(server, 5000);
  // Each login and leave is logged in full: many times what the pipe holds.
  constexpr int kUsers = 200;
  int served = 0;
  while (served < kUsers && TryLogIn(server, "user" + std::to_string(served))) ++served;
  EXPECT_EQ(served, kUsers);
  auto alice = TryLogIn(server, "alice");
  ASSERT_TRUE(alice);
  alice->udp.SendTo(server.UdpPort(), Registration("alice"));
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));
}

TEST(HostileProgramTest, JunkFloodIsLoggedAFewLinesPerIntervalAndSummed) {
  constexpr int kJunk = 20000;
  TServerProcess server;
  ASSERT_TRUE(server.Started()) << server.Log();
  const auto start = std::chrono::steady_clock::now();
  SendJunk(server, kJunk);
  // Datagrams are read in the order they arrive: once alice is listed, the junk was read.
  auto alice = TryLogIn(server, "alice");
  ASSERT_TRUE(alice);
  // The flood may fill the receive buffer: alice registers again until she is listed, as a
  // client does on every command 16.
  bool listed = false;
  for (int i = 0; i < 25 && !listed; ++i) {
    alice->udp.SendTo(server.UdpPort(), Registration("alice"));
    listed = alice->tcp.NextSet(std::chrono::milliseconds(200)).has_value();
  }
  ASSERT_TRUE(listed);
  server.Signal(SIGTERM);  // the summary of the last interval is written at exit
  ASSERT_TRUE(server.WaitExit());
  const auto elapsed = std::chrono::steady_clock::now() - start;

  const auto lines = LinesWith(server.Log(), "rejection of a datagram");
  const auto intervals = static_cast<std::size_t>(elapsed / kDefaultLogRepeatInterval) + 1;
  EXPECT_LE(lines.size(), intervals * (kFullLinesPerInterval + 1)) << server.Log();
  long long accounted = 0;
  for (const std::string& line : lines) {
    const auto more = line.find("rejection of a datagram: ");
    accounted += more == std::string::npos ? 1 : std::stoll(line.substr(more + 25));
  }
  EXPECT_GT(accounted, kFullLinesPerInterval) << "the rest is summed, not forgotten";
  EXPECT_LE(accounted, kJunk);
}

TEST(HostileProgramTest, AttackerHoldingTheDescriptorsCannotKeepUsersOut) {
  constexpr int kFileLimit = 64;
  constexpr int kAttackerConnections = 2 * kFileLimit;
  constexpr int kUsers = 40;
  TServerProcess server;
  ASSERT_TRUE(server.Started()) << server.Log();
  ASSERT_TRUE(server.LimitOpenFiles(kFileLimit));

  std::vector<std::unique_ptr<TTestClient>> attacker;
  for (int i = 0; i < kAttackerConnections; ++i)
    attacker.push_back(std::make_unique<TTestClient>(server.TcpPort()));
  // Wait until the server has run out of descriptors.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (server.Log().find("out of file descriptors") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(server.Log().find("out of file descriptors"), std::string::npos) << server.Log();

  std::vector<std::unique_ptr<TUser>> users;
  for (int i = 0; i < kUsers; ++i)
    if (auto u = TryLogIn(server, "user" + std::to_string(i))) users.push_back(std::move(u));
  EXPECT_EQ(users.size(), static_cast<std::size_t>(kUsers));
  ASSERT_FALSE(users.empty());
  users[0]->udp.SendTo(server.UdpPort(), Registration("user0"));
  EXPECT_EQ(users[0]->tcp.NextSet(), SetOf({{"user0", users[0]->udp.Port()}}))
      << "logged-in users keep being served";
}

}  // namespace
