// What the server tells the service manager: the status line's text and its bound, the
// watchdog's pings at their bound, and the notification socket's addresses.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "NotifyListener.h"
#include "NotifySchedule.h"
#include "NotifySocket.h"
#include "ServiceNotifier.h"
#include "StatusPacer.h"

namespace {

using namespace std::chrono_literals;
using TTime = TNotifySchedule::TTime;
// Every time in the pacer and schedule tests is an offset from this fixed point, passed in by
// hand, so those tests neither sleep nor read the clock and can check a bound to the millisecond.
const TTime kT0{std::chrono::hours(1)};

TEST(StatusPacerTest, TheLineNamesEveryFigure) {
  // The two cases cover both nouns in both forms: 12 users with 1 connection here, 1 user with 0
  // connections below, zero taking the plural. The rate printed is the second argument: 340
  // appears although relayed_total is 0.
  const TServerFigures f{
      .users = 12, .pairs_direct = 50, .pairs_relayed = 16, .relayed_total = 0, .without_login = 1};
  EXPECT_EQ(StatusText(f, 340),
            "12 users logged in; pairs: 50 direct, 16 relayed; 340 datagrams/s relayed; "
            "1 connection without a login");
  EXPECT_EQ(StatusText({.users = 1}, 0),
            "1 user logged in; pairs: 0 direct, 0 relayed; 0 datagrams/s relayed; "
            "0 connections without a login");
}

// The pacer is driven through one sequence of calls, each relying on what the earlier ones left
// behind: the last line given, the last total seen and the time it was seen. Inserting or moving a
// Take changes what the later ones must return.
TEST(StatusPacerTest, ALineAtMostOncePerIntervalOnlyWhenItChangedWithTheRateOverTheInterval) {
  TStatusPacer pacer;
  TServerFigures f{.users = 2};
  ASSERT_TRUE(pacer.Take(f, kT0)) << "the first at once";
  EXPECT_EQ(pacer.NextDue(), kT0 + kStatusInterval);
  f.users = 3;
  EXPECT_FALSE(pacer.Take(f, kT0 + kStatusInterval - 1ms)) << "a change within the interval";
  // value_or turns a missing line into an empty string, so a failure shows as a mismatch instead
  // of an exception.
  EXPECT_EQ(pacer.Take(f, kT0 + kStatusInterval).value_or("").substr(0, 7), "3 users");
  EXPECT_FALSE(pacer.Take(f, kT0 + 2 * kStatusInterval)) << "nothing changed";

  // 500 datagrams over two intervals.
  f.relayed_total = 500;
  // The rate is measured from the previous Take that was due, at two intervals, although that one
  // returned no line. 500 datagrams at 250 per second make 2 s for the two intervals; measured
  // from the last line given, at one interval, the rate would come out at about 166.
  const auto line = pacer.Take(f, kT0 + 4 * kStatusInterval);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("; 250 datagrams/s relayed;"), std::string::npos) << *line;
  // relayed_total is cumulative and stays at 500, so the difference is 0. The figures are the same
  // as before, but the text goes from 250 to 0, and it is the changed text that makes a line due.
  const auto quiet = pacer.Take(f, kT0 + 5 * kStatusInterval);
  ASSERT_TRUE(quiet) << "the rate falls back when the traffic stops";
  EXPECT_NE(quiet->find("; 0 datagrams/s relayed;"), std::string::npos) << *quiet;
}

TEST(NotifyScheduleTest, ReadyThenWatchdogAtHalfTheTimeoutAndStatusAtItsBound) {
  constexpr auto kWatchdog = 10s;
  // Half of the 10 s timeout, so 5 s; the times below are built from it.
  const auto ping =
      std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdog / kWatchdogPingsPerTimeout);
  // Braces are needed: with parentheses this would declare a function with a parameter named
  // kWatchdog.
  TNotifySchedule schedule{std::chrono::microseconds(kWatchdog)};
  EXPECT_EQ(schedule.NextDue(), std::nullopt) << "nothing before the ports are bound";
  EXPECT_EQ(schedule.Due({}, kT0), "");
  EXPECT_EQ(schedule.Ready({.users = 0}, kT0),
            "READY=1\nSTATUS=0 users logged in; pairs: 0 direct, 0 relayed; 0 datagrams/s "
            "relayed; 0 connections without a login");
  // The nearer of the two due times: the status interval ends before the first ping at 5 s.
  EXPECT_EQ(schedule.NextDue(), kT0 + kStatusInterval);

  EXPECT_EQ(schedule.Due({.users = 1}, kT0 + kStatusInterval - 1ms), "");
  EXPECT_EQ(schedule.Due({.users = 1}, kT0 + kStatusInterval).substr(0, 22),
            "STATUS=1 user logged i");
  // The status interval is long over, but the text is the same as the last one sent, so only the
  // ping could be due, and it is 1 ms away.
  EXPECT_EQ(schedule.Due({.users = 1}, kT0 + ping - 1ms), "") << "nothing changed, not yet due";
  EXPECT_EQ(schedule.Due({.users = 1}, kT0 + ping), "WATCHDOG=1");
  // At 10 s both are due and share one message, the ping first, with a newline between them.
  EXPECT_EQ(schedule.Due({.users = 2}, kT0 + ping + ping).substr(0, 19), "WATCHDOG=1\nSTATUS=2");
  // A late ping: the next counts from it.
  EXPECT_EQ(schedule.Due({.users = 2}, kT0 + 3 * ping + 3s), "WATCHDOG=1");
  // The ping due at 15 s went out at 18 s, which moves the next one to 23 s. This call is at
  // 22.999 s; a schedule that kept to multiples of 5 s would have pinged here, as 20 s has passed.
  EXPECT_EQ(schedule.Due({.users = 2}, kT0 + 4 * ping + 3s - 1ms), "");
  EXPECT_EQ(TNotifySchedule::Stopping(), "STOPPING=1");
}

TEST(NotifyScheduleTest, WithoutAWatchdogOnlyStatusLines) {
  TNotifySchedule schedule(std::nullopt);
  EXPECT_EQ(schedule.PingInterval(), std::nullopt);
  EXPECT_EQ(schedule.Ready({}, kT0).substr(0, 8), "READY=1\n");
  EXPECT_EQ(schedule.Due({}, kT0 + 1h), "");
  // The call an hour later sent nothing, yet the next due time counts from it: a check that finds
  // no change also starts a new interval.
  EXPECT_EQ(schedule.NextDue(), kT0 + 1h + kStatusInterval);
}

TEST(NotifySocketTest, NamesThatCanBeAnAddressAndDatagramsReachIt) {
  struct Case {
    std::string name;
    bool opens;
  };
  // The length cases sit on both sides of the limit. A path needs a closing NUL, so it may have
  // one character less than sun_path holds. An abstract name needs none, and its @ takes the place
  // of the leading NUL, so it may fill sun_path completely.
  const std::vector<Case> cases = {
      {"", false},
      {"relative/path", false},
      {"vsock:2:1234", false},
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'), false},  // no room for NUL
      {"/" + std::string(sizeof(sockaddr_un::sun_path) - 2, 'x'), true},
      {"@" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'), true},
      {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), false},
      {"/run/systemd/notify", true},
      {"@p2p-notify-test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TNotifySocket::Open(c.name).has_value(), c.opens);
  }

  TNotifyListener path;
  const auto to_path = TNotifySocket::Open(path.Path());
  ASSERT_TRUE(to_path);
  EXPECT_TRUE(to_path->Send("READY=1"));
  EXPECT_EQ(path.Next(1s), "READY=1");

  // The process id keeps test runs at the same time from binding the same abstract name.
  const std::string abstract = "p2p-notify-test-" + std::to_string(::getpid());
  TFd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying from the second byte leaves the zero first byte that marks an abstract name. The
  // length given to bind must end with the name: with sizeof a, the trailing zeros would be part
  // of it and the sender's address would not match.
  std::memcpy(a.sun_path + 1, abstract.data(), abstract.size());
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&a),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())),
            0);
  const auto to_abstract = TNotifySocket::Open("@" + abstract);
  ASSERT_TRUE(to_abstract);
  EXPECT_TRUE(to_abstract->Send("STOPPING=1"));
  char buf[64];
  // A local datagram is already queued when Send returns, so there is no need to wait; if it were
  // missing, this fails at once instead of hanging. 10 is the length of the text, which arrives
  // without a closing NUL.
  EXPECT_EQ(::recv(listener.Get(), buf, sizeof buf, MSG_DONTWAIT), 10);
  EXPECT_EQ(std::string(buf, 10), "STOPPING=1");
  // Open accepts a name in a directory that does not exist, so a missing listener shows only when
  // sending.
  EXPECT_FALSE(TNotifySocket::Open("/nonexistent/p2p/notify")->Send("READY=1"))
      << "nobody listens: not sent, and no error beyond that";
}

// What the service manager's environment sets up; nothing at all outside one.
TEST(ServiceNotifierTest, TheEnvironmentNamesTheSocketAndTheWatchdogOfThisProcess) {
  TNotifyListener manager;
  const std::string self = std::to_string(::getpid());
  // A null socket, usec or pid means the variable is unset. ping is the interval expected, empty
  // when no pings are to be sent.
  struct Case {
    const char* what;
    const char* socket;
    const char* usec;
    const char* pid;
    bool notifies;
    std::optional<std::chrono::microseconds> ping;
  };
  // 10000000 microseconds are 10 s, hence a ping every 5 s. An unusable watchdog value or another
  // process's id costs only the pings: the notifier itself still exists. Without a usable socket
  // there is no notifier, whatever the watchdog says.
  const std::vector<Case> cases = {
      {"no manager", nullptr, "10000000", nullptr, false, std::nullopt},
      {"not an address", "relative", nullptr, nullptr, false, std::nullopt},
      {"no watchdog", manager.Path().c_str(), nullptr, nullptr, true, std::nullopt},
      {"watchdog", manager.Path().c_str(), "10000000", nullptr, true, 5s},
      {"watchdog of this process", manager.Path().c_str(), "10000000", self.c_str(), true, 5s},
      {"watchdog of another process", manager.Path().c_str(), "10000000", "1", true, std::nullopt},
      {"watchdog of zero", manager.Path().c_str(), "0", nullptr, true, std::nullopt},
      {"not a number", manager.Path().c_str(), "10s", nullptr, true, std::nullopt},
  };
  // Unsetting on null keeps a value from the previous case, or from the environment the tests were
  // started in, out of the current one.
  const auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("NOTIFY_SOCKET", c.socket);
    set("WATCHDOG_USEC", c.usec);
    set("WATCHDOG_PID", c.pid);
    const auto notifier = TServiceNotifier::FromEnvironment();
    ASSERT_EQ(notifier.has_value(), c.notifies);
    if (notifier) {
      EXPECT_EQ(notifier->PingInterval(), c.ping);
    }
  }
  // The environment belongs to the whole process, so later tests would otherwise find the path of
  // a socket that is gone once manager is destroyed.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
}

}  // namespace
