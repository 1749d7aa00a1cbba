// The event loop and the listener's sockets: a descriptor removed during a turn gets no stale
// event even when its number is reused at once, timers run when due, and the options accepted
// connections rely on come from the listener, whose backlog is the one asked for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "EventLoop.h"
#include "ServerSockets.h"

namespace {

using namespace std::chrono_literals;

// Drives the event loop with real pipes and a timer, and checks a listener through a real loopback
// connection. The loop tests register callbacks first and then call Run, which returns because a
// callback calls Stop. What the callbacks record in captured locals is checked after that. The
// pipes are non-blocking, and each end is owned by a descriptor object, so a test can close one
// end early.
struct TPipe {
  TPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read = TFd(fds[0]);
    write = TFd(fds[1]);
  }
  TFd read, write;
};

TEST(EventLoopTest, ADescriptorRemovedInATurnGetsNoStaleEventEvenWhenItsNumberIsReused) {
  TEventLoop loop;
  TPipe a, b;
  std::vector<std::string> calls;
  std::unique_ptr<TPipe> reused;
  // Whichever of the two runs first removes and closes the other; a new pipe takes the freed
  // number and is watched at once, with nothing to read.
  const auto first = [&](TPipe& self, TPipe& other, const char* name) {
    // The name is captured by value because it is a parameter of the outer lambda and is gone once
    // that returns. The references to self and other stay good, since they refer to pipes a and b
    // of the test body.
    return [&, name](std::uint32_t) {
      calls.push_back(name);
      char c;
      (void)::read(self.read.Get(), &c, 1);
      // Should the second callback run after all, it stops here, but its name is already in the
      // list, so the count of calls becomes 2 and the test fails.
      if (reused) return;
      const int number = other.read.Get();
      // The descriptor is removed from the loop before it is closed, while the number still refers
      // to the old pipe.
      loop.Remove(number);
      other.read.Reset();
      reused = std::make_unique<TPipe>();
      // A new pipe gets the lowest free numbers, so the freed one may land on either end. If 7 was
      // freed and 4 is also free, the read end gets 4 and the write end 7, and the swap puts 7
      // where it is watched.
      if (reused->read.Get() != number) std::swap(reused->read, reused->write);
      ASSERT_EQ(reused->read.Get(), number) << "the test needs the number reused";
      loop.Add(reused->read.Get(), EPOLLIN, [&](std::uint32_t) { calls.push_back("reused"); });
      loop.Stop();
    };
  };
  loop.Add(a.read.Get(), EPOLLIN, first(a, b, "a"));
  loop.Add(b.read.Get(), EPOLLIN, first(b, a, "b"));
  // Both pipes are readable before Run starts, so both events are ready for the same turn.
  ASSERT_EQ(::write(a.write.Get(), "x", 1), 1);
  ASSERT_EQ(::write(b.write.Get(), "x", 1), 1);
  ASSERT_TRUE(loop.Run());
  EXPECT_EQ(calls.size(), 1u) << "the other's event of that turn was stale: " << calls.back();
}

TEST(EventLoopTest, TimersRunOnceDueAndTurnEndsAfterEveryTurn) {
  TEventLoop loop;
  const auto start = TEventLoop::TClock::now();
  std::optional<TEventLoop::TClock::time_point> due = start + 30ms;
  TEventLoop::TClock::time_point ran{};
  int turns = 0;
  loop.AddTimer([&] { return due; },
                [&](TEventLoop::TClock::time_point now) {
                  ran = now;
                  // An empty due time leaves the timer with nothing to wait for.
                  due.reset();
                  loop.Stop();
                });
  loop.AddTurnEnd([&] { ++turns; });
  ASSERT_TRUE(loop.Run());
  EXPECT_GE(ran, start + 30ms) << "not before it was due";
  EXPECT_GE(turns, 1);
}

TEST(ServerSocketsTest, AcceptedConnectionsInheritTheListenersOptionsAndTheBacklogIsAskedFor) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  const TFd listener = OpenTcpListener(loopback, 0, port);
  constexpr auto kUserTimeout = 12345ms;
  // Set before the client connects, because an accepted socket takes its options from the listener
  // as they are when the connection is made.
  SetConnectionOptions(listener.Get(), kUserTimeout);
  const TFd client = OpenSocket(SOCK_STREAM);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr = loopback;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  // Waits up to 5 s for the connection, so that accept4 does not run before it is queued.
  pollfd p{listener.Get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const TFd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.Valid());
  struct Option {
    int level, name;
    int expected;
    const char* what;
  };
  for (const Option& o : {Option{SOL_SOCKET, SO_KEEPALIVE, 1, "keepalive"},
                          Option{IPPROTO_TCP, TCP_KEEPIDLE, 10, "keepalive idle"},
                          Option{IPPROTO_TCP, TCP_KEEPINTVL, 5, "keepalive interval"},
                          Option{IPPROTO_TCP, TCP_KEEPCNT, 2, "keepalive probes"},
                          Option{IPPROTO_TCP, TCP_USER_TIMEOUT,
                                 static_cast<int>(kUserTimeout.count()), "user timeout"},
                          Option{IPPROTO_TCP, TCP_NODELAY, 1, "no delay"}}) {
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(accepted.Get(), o.level, o.name, &value, &len), 0) << o.what;
    // For options expected to be 1, whatever non-zero value the kernel reports counts as 1. The
    // others must match exactly, so a keepalive idle of 10 is compared as 10.
    EXPECT_EQ(value != 0 && o.expected == 1 ? 1 : value, o.expected) << o.what;
  }

  // ss shows a listener's backlog in its Send-Q column.
  const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  // With -H there is no heading, so the first line read is the listener's. If ss is not installed,
  // popen still succeeds and the output is empty, which leads to the skip below.
  FILE* ss = ::popen(command.c_str(), "r");
  ASSERT_NE(ss, nullptr);
  std::array<char, 512> line{};
  const bool got = std::fgets(line.data(), line.size(), ss) != nullptr;
  ::pclose(ss);
  if (!got) GTEST_SKIP() << "ss shows no listener here";
  char state[32];
  int recv_q = 0, send_q = 0;
  ASSERT_EQ(std::sscanf(line.data(), "%31s %d %d", state, &recv_q, &send_q), 3) << line.data();
  EXPECT_EQ(send_q, ListenBacklogInForce());
}

}  // namespace
