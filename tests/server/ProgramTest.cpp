// The p2p-rendezvous program itself: clean exit on the stop signals, and at most one set per
// user for a burst of registrations.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PrivateFrames.h"
#include "ServerProcess.h"
#include "TestClient.h"
#include "uP2PCommon.h"

namespace {

// One simulated user: the TCP connection it logs in on and the UDP socket it registers from. The
// port of that socket is what the sets list.
struct TUser {
  std::string id;
  TTestClient tcp;
  TUdpSocket udp;
};

// Consumes command 16 and the offer, so that the next frame a test reads is whatever follows the
// login. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
// returns a value.
std::unique_ptr<TUser> LogIn(const TServerProcess& server, const std::string& id) {
  auto user = std::make_unique<TUser>(TUser{id, TTestClient(server.TcpPort()), TUdpSocket()});
  user->tcp.Login(id);
  const auto frame = user->tcp.Next();
  EXPECT_TRUE(frame && frame->cmd == CMD_OPEN_UDP) << id << " got no command 16";
  const auto offer = user->tcp.Next();
  EXPECT_TRUE(offer && offer->cmd == CMD_PRIVATE_OFFER) << id << " was not offered";
  return user;
}

TEST(ProgramTest, StopSignalEndsTheProgramWithStatusZeroAndClosesConnections) {
  // A new server for each signal, since the previous one has exited.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TServerProcess server;
    ASSERT_TRUE(server.Started()) << server.Log();
    // Stays connected across the signal, so the exit is tested with a client still open.
    auto alice = LogIn(server, "alice");

    server.Signal(sig);
    const auto status = server.WaitExit();
    ASSERT_TRUE(status) << "still running\n" << server.Log();
    // WIFEXITED is false for a process killed by a signal. The check therefore fails if the
    // signal's default action ended the program instead of its own shutdown.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << server.Log();
    EXPECT_TRUE(alice->tcp.EndsWithoutData());
  }
}

TEST(ProgramTest, StartLogSaysWhichModeTheServerRunsIn) {
  // Arguments and the log text they must produce. Each text ends in a newline, so the log line may
  // not carry anything after it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "mode: off, users listed at their own endpoints\n"},
      {{"--relay", "--relay-ports", "40000-40009", "--public-address", "192.0.2.1"},
       "mode: all, every pair relayed, ports 40000-40009, address in sets: 192.0.2.1\n"},
      {{"--relay=auto"},
       "mode: auto, pairs direct where their routers allow, else relayed, ports 40000-40999, "
       "address in sets: the one each client connected to\n"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(line);
    TServerProcess server(args);
    ASSERT_TRUE(server.Started()) << server.Log();
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The line may not be in the log yet when Started() returns, so the log is polled every 10 ms
    // until kWait has passed. The check after the loop then decides.
    while (server.Log().find(line) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(server.Log().find(line), std::string::npos) << server.Log();
  }
}

TEST(ProgramTest, BurstOfRegistrationsCostsAtMostOneSetPerUser) {
  constexpr int kUsers = 16;
  TServerProcess server;
  ASSERT_TRUE(server.Started()) << server.Log();
  std::vector<std::unique_ptr<TUser>> users;
  users.push_back(LogIn(server, "watcher"));
  users[0]->udp.SendTo(server.UdpPort(), Registration("watcher"));
  // Takes the set caused by the watcher's own registration off its stream, so that the next set it
  // reads belongs to the burst.
  ASSERT_TRUE(users[0]->tcp.NextSet());
  // These users only log in here. They are registered together below, while the server is stopped.
  for (int i = 1; i <= kUsers; ++i) users.push_back(LogIn(server, "user" + std::to_string(i)));

  // With the server stopped, every registration is waiting when it runs again.
  server.Signal(SIGSTOP);
  // Stopping takes effect asynchronously. Sending before it is confirmed could let the server read
  // some registrations early and split the burst over several sets.
  ASSERT_TRUE(server.WaitStopped()) << server.Log();
  for (int i = 1; i <= kUsers; ++i)
    users[i]->udp.SendTo(server.UdpPort(), Registration(users[i]->id));
  server.Signal(SIGCONT);

  // Login order, watcher first, because the expected text must match the set byte for byte.
  std::vector<std::pair<std::string, int>> listed;
  for (const auto& u : users) listed.emplace_back(u->id, u->udp.Port());
  const std::string burst = SetOf(listed);
  // The burst is read in one turn and makes one change. The late user's registration, paced,
  // may go out in the same set or in the next one; nothing comes in between.
  auto late = LogIn(server, "late");
  late->udp.SendTo(server.UdpPort(), Registration("late"));
  listed.emplace_back("late", late->udp.Port());
  const std::string after = SetOf(listed);
  for (const auto& u : users) {
    SCOPED_TRACE(u->id);
    const auto first = u->tcp.NextSet();
    ASSERT_TRUE(first);
    // Two outcomes are allowed: one set that already includes the late user, or the burst's set
    // followed by that one. A set listing just part of the burst matches neither and fails.
    if (*first == after) continue;
    EXPECT_EQ(*first, burst);
    EXPECT_EQ(u->tcp.NextSet(), after);
  }
}

}  // namespace
