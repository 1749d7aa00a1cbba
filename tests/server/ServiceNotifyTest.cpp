// The server tells a service manager (a notification socket in a temporary directory) that it
// is ready once its ports are bound, pings the watchdog from its loop, keeps the status line
// current, and says when it stops; the program does so from the manager's environment only.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

#include "NotifyListener.h"
#include "ServerFixture.h"
#include "ServerProcess.h"
#include "ServiceNotifier.h"

namespace {

using namespace std::chrono_literals;
// Short, so that the test sees pings quickly: one every 100 ms.
constexpr std::chrono::microseconds kTestWatchdog = 200ms;
constexpr std::chrono::milliseconds kStatusWait = kStatusInterval * 3;

class ServiceNotifyTest : public ServerTest {
 protected:
  // The connection without a login stays for the whole test.
  void Adjust(TServerOptions& o) override { o.login_timeout = 30s; }
  void Prepare(TRendezvousServer& server) override {
    auto socket = TNotifySocket::Open(manager_.Path());
    ASSERT_TRUE(socket);
    server.NotifyServiceManager(TServiceNotifier(std::move(*socket), kTestWatchdog));
  }
  TNotifyListener manager_;
};

TEST_F(ServiceNotifyTest, ReadyWhenBoundThenWatchdogAndStatusFromTheLoopAndStoppingAtTheEnd) {
  const auto ready = manager_.Next(kWait);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->substr(0, ready->find(';')), "READY=1\nSTATUS=0 users logged in");
  TTestClient probe(TcpPort());  // bound before READY: the connect succeeds at once

  EXPECT_TRUE(manager_.NextWith("WATCHDOG=1", kWait));
  auto alice = LogIn("alice");
  auto bob = LogIn("bob");
  Register(*alice);
  Register(*bob);
  const auto status = manager_.NextWith(
      "STATUS=2 users logged in; pairs: 1 direct, 0 relayed; 0 datagrams/s relayed; "
      "1 connection without a login",
      kStatusWait);
  EXPECT_TRUE(status) << "the figures of two listed users and one connection without a login";
  bob.reset();
  EXPECT_TRUE(manager_.NextWith("STATUS=1 user logged in; pairs: 0 direct", kStatusWait));

  StopServer();
  EXPECT_TRUE(manager_.NextWith("STOPPING=1", kWait));
}

TEST(ServiceNotifyProgramTest, TheProgramNotifiesOnlyWhenItsEnvironmentNamesASocket) {
  TNotifyListener manager;
  ::setenv("NOTIFY_SOCKET", manager.Path().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  {
    TServerProcess server;
    ASSERT_TRUE(server.Started());
    EXPECT_TRUE(manager.NextWith("READY=1", kWait));
    EXPECT_TRUE(manager.NextWith("WATCHDOG=1", kWait));
    server.Signal(SIGTERM);
    EXPECT_TRUE(manager.NextWith("STOPPING=1", kWait));
    const auto status = server.WaitExit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  {
    TServerProcess server;
    ASSERT_TRUE(server.Started()) << "serves as before";
    EXPECT_FALSE(manager.Next(500ms)) << "outside a service manager nothing is sent";
  }
}

}  // namespace
