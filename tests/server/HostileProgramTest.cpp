// Hostile clients against the p2p-rendezvous program: a log nobody reads, a flood of junk
// datagrams, and an attacker holding the descriptors. Each case asserts what must still be
// served, and how much may be logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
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

std::string Punch(const std::string& id) {
  return id + " : Noop Message";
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
  // From enough addresses that the cap per address does not stop it before the descriptors
  // run out.
  for (int i = 0; i < kAttackerConnections; ++i)
    attacker.push_back(std::make_unique<TTestClient>(
        server.TcpPort(), 0, ("127.0.3." + std::to_string(i % 16 + 1)).c_str()));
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

// The relay port at which the set lists id.
int RelayPortOf(const std::string& set, const std::string& id) {
  const std::string entry = id + "\r\n127.0.0.1\r\n";
  const auto at = set.find(entry);
  return at == std::string::npos ? 0 : std::stoi(set.substr(at + entry.size()));
}

TEST(HostileProgramTest, UserAlternatingSourcePortsAndRepeatingItsRegistrationKeepsTheLogQuiet) {
  // Budget for what the flood below may add to the log: a few summary lines.
  constexpr std::size_t kLogBudget = 2048;
  constexpr int kDatagrams = 4000;
  const int first = TUdpSocket().Port();  // free a moment ago; taken ports are skipped
  TServerProcess server(
      {"--relay", "--relay-ports", std::to_string(first) + "-" + std::to_string(first + 7)});
  ASSERT_TRUE(server.Started()) << server.Log();
  auto alice = TryLogIn(server, "alice");
  auto bob = TryLogIn(server, "bob");
  ASSERT_TRUE(alice && bob);
  alice->udp.SendTo(server.UdpPort(), Registration("alice"));
  bob->udp.SendTo(server.UdpPort(), Registration("bob"));
  std::optional<std::string> set;
  while ((set = bob->tcp.NextSet()) && set->find("alice") == std::string::npos) {
  }
  ASSERT_TRUE(set);
  const int ra = RelayPortOf(*set, "alice"), rb = RelayPortOf(*set, "bob");
  ASSERT_TRUE(ra && rb) << *set;
  bob->udp.SendTo(ra, Punch("bob"));
  alice->udp.SendTo(rb, Punch("alice"));
  ASSERT_TRUE(bob->udp.Receive()) << "alice's punch reached bob";
  const std::size_t before = server.Log().size();

  // Her own endpoint and another port of her address take turns naming her at bob's port,
  // while she repeats a registration that changes nothing.
  // In rounds that the socket's receive buffer holds whole: datagrams at one port are read in
  // order, so once a round's mark reaches bob the round was read.
  constexpr int kRound = 100;
  TUdpSocket other_port;
  for (int i = 0; i < kDatagrams; ++i) {
    (i % 2 ? other_port : alice->udp).SendTo(rb, Punch("alice"));
    if (i % 10 == 0) alice->udp.SendTo(server.UdpPort(), Registration("alice"));
    if (i % kRound != kRound - 1) continue;
    const std::string mark = "alice Send Message : mark " + std::to_string(i);
    alice->udp.SendTo(rb, mark);
    const auto d = bob->udp.Receive();
    ASSERT_TRUE(d && d->data == mark) << i;
  }
  server.Signal(SIGTERM);  // what is still summed is written at exit
  ASSERT_TRUE(server.WaitExit());
  const std::string added = server.Log().substr(before);
  EXPECT_LT(added.size(), kLogBudget) << added;
  // Summed per interval: a slow run may spread them over more than one line.
  long long refused = 0;
  for (const std::string& line : LinesWith(added, " datagrams refused"))
    refused += std::stoll(line.substr(line.find("relay: ") + 7));
  EXPECT_EQ(refused, kDatagrams / 2) << "every one is counted: " << added;
}

// A flood of datagrams that name nobody at a user's relay port: each one is counted in the
// relay's summed lines, and the log grows by a few lines, not one per datagram.
TEST(HostileProgramTest, ForgedDatagramsAtARelayPortAreEachCountedInAFewSummedLines) {
  constexpr std::size_t kLogBudget = 2048;
  constexpr int kForged = 4000;
  const int first = TUdpSocket().Port();  // free a moment ago; taken ports are skipped
  TServerProcess server(
      {"--relay", "--relay-ports", std::to_string(first) + "-" + std::to_string(first + 7)});
  ASSERT_TRUE(server.Started()) << server.Log();
  auto alice = TryLogIn(server, "alice");
  auto bob = TryLogIn(server, "bob");
  ASSERT_TRUE(alice && bob);
  alice->udp.SendTo(server.UdpPort(), Registration("alice"));
  bob->udp.SendTo(server.UdpPort(), Registration("bob"));
  std::optional<std::string> set;
  while ((set = bob->tcp.NextSet()) && set->find("alice") == std::string::npos) {
  }
  ASSERT_TRUE(set);
  const int ra = RelayPortOf(*set, "alice"), rb = RelayPortOf(*set, "bob");
  ASSERT_TRUE(ra && rb) << *set;
  bob->udp.SendTo(ra, Punch("bob"));
  alice->udp.SendTo(rb, Punch("alice"));
  ASSERT_TRUE(bob->udp.Receive()) << "alice's punch reached bob";
  const std::size_t before = server.Log().size();

  // In rounds that the socket's receive buffer holds whole: once a round's mark reaches bob,
  // the round was read.
  constexpr int kRound = 100;
  TUdpSocket forger;
  for (int i = 0; i < kForged; ++i) {
    forger.SendTo(rb, "nobody Send Message : forged " + std::to_string(i));
    if (i % kRound != kRound - 1) continue;
    const std::string mark = "alice Send Message : mark " + std::to_string(i);
    alice->udp.SendTo(rb, mark);
    const auto d = bob->udp.Receive();
    ASSERT_TRUE(d && d->data == mark) << i;
  }
  server.Signal(SIGTERM);  // what is still summed is written at exit
  ASSERT_TRUE(server.WaitExit());
  const std::string added = server.Log().substr(before);
  EXPECT_LT(added.size(), kLogBudget) << added;
  EXPECT_EQ(added.find("forged"), std::string::npos) << "counted, never shown";
  long long dropped = 0;
  for (const std::string& line : LinesWith(added, " datagrams dropped at these users' relay ports"))
    dropped += std::stoll(line.substr(line.find("relay: ") + 7));
  EXPECT_EQ(dropped, kForged) << added;
}

}  // namespace
