// Hostile clients against the in-process server: each case holds the server to a bound that
// such a client used to break (volume of sets, a lost registration, dead connections, the
// descriptors taken by connections that never log in).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerFixture.h"

namespace {

using namespace std::chrono_literals;

// A change window the tests never see end, and one they wait for.
constexpr auto kLongWindow = 600s;
constexpr auto kShortWindow = 2s;  // far longer than sending a few datagrams takes
constexpr auto kTestOpenUdpRetry = 100ms;
constexpr auto kTestUserTimeout = 12345ms;  // not the default, so the test sees it was applied
constexpr std::size_t kTestMaxPendingLogins = 8;
constexpr std::size_t kTestMaxPendingPerAddress = 4;

class HostileClientTest : public ServerTest {
 protected:
  void Adjust(TServerOptions& o) override {
    o.endpoint_change_window = window_;
    o.open_udp_retry_delay = kTestOpenUdpRetry;
    o.tcp_user_timeout = kTestUserTimeout;
    o.max_pending_logins = kTestMaxPendingLogins;
    o.max_pending_per_address = kTestMaxPendingPerAddress;
    o.login_timeout = 600s;  // only the bounds under test close anything
  }
  std::chrono::milliseconds window_ = kLongWindow;
};

class ShortWindowTest : public HostileClientTest {
 protected:
  void Adjust(TServerOptions& o) override {
    window_ = kShortWindow;
    HostileClientTest::Adjust(o);
  }
};

TEST_F(HostileClientTest, FlappingUserMovesAtMostOncePerWindowSoOthersGetNoFloodOfSets) {
  auto watcher = LogIn("watcher");
  Register(*watcher);
  ASSERT_EQ(watcher->tcp.NextSet(), SetOf({{"watcher", watcher->udp.Port()}}));
  auto flapper = LogIn("flapper");
  Register(*flapper);
  const std::string listed =
      SetOf({{"watcher", watcher->udp.Port()}, {"flapper", flapper->udp.Port()}});
  ASSERT_EQ(watcher->tcp.NextSet(), listed);

  // 200 new source ports within the window: each used to send the whole set to everyone.
  constexpr int kFlaps = 200;
  for (int i = 0; i < kFlaps; ++i) TUdpSocket().SendTo(UdpPort(), Registration("flapper"));
  // Datagrams are read in the order sent: carol's set comes after anything the flaps caused.
  auto carol = LogIn("carol");
  Register(*carol);
  EXPECT_EQ(watcher->tcp.NextSet(), SetOf({{"watcher", watcher->udp.Port()},
                                           {"flapper", flapper->udp.Port()},
                                           {"carol", carol->udp.Port()}}))
      << "the flaps sent sets of their own, or moved the flapper within the window";
}

TEST_F(ShortWindowTest, EndpointHeldBackIsTakenWhenTheWindowEndsAndOnlyTheLatest) {
  auto watcher = LogIn("watcher");
  Register(*watcher);
  ASSERT_EQ(watcher->tcp.NextSet(), SetOf({{"watcher", watcher->udp.Port()}}));
  auto mover = LogIn("mover");
  Register(*mover);
  ASSERT_EQ(watcher->tcp.NextSet(),
            SetOf({{"watcher", watcher->udp.Port()}, {"mover", mover->udp.Port()}}));

  TUdpSocket moves[3];
  // Each is sent twice: the second stands for the client's answer to the server's check.
  for (TUdpSocket& s : moves)
    for (int i = 0; i < 2; ++i) s.SendTo(UdpPort(), Registration("mover"));
  EXPECT_EQ(watcher->tcp.NextSet(kShortWindow + kWait),
            SetOf({{"watcher", watcher->udp.Port()}, {"mover", moves[2].Port()}}))
      << "one set, with the latest endpoint, once the window has ended";
}

TEST_F(HostileClientTest, LostRegistrationGetsCommand16AgainAndTheLaterRegistrationLists) {
  auto alice = LogIn("alice");
  // alice's registration is lost: the server asks again.
  const auto again = alice->tcp.Next();
  ASSERT_TRUE(again) << "no second command 16";
  EXPECT_EQ(again->cmd, CMD_OPEN_UDP);
  Register(*alice);
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));

  // Registered: no more command 16, also after the whole schedule of resends would be over.
  std::this_thread::sleep_for(kTestOpenUdpRetry * (1 << kOpenUdpResends));
  auto bob = LogIn("bob");
  Register(*bob);
  const auto next = alice->tcp.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->cmd, CMD_CONN_INFO_SET) << "command 16 after the registration";
}

TEST_F(HostileClientTest, UnregisteredUserGetsCommand16AFewTimesThenNoMore) {
  auto alice = LogIn("alice");
  int resends = 0;
  // The resends come after 1, 3 and 7 delays; a fourth would come after 15. Watch twice as
  // long, so a late server still shows every resend and any one too many.
  const auto until = std::chrono::steady_clock::now() + kTestOpenUdpRetry * 30;
  while (std::chrono::steady_clock::now() < until) {
    const auto frame = alice->tcp.Next(kTestOpenUdpRetry);
    if (frame && frame->cmd == CMD_OPEN_UDP) ++resends;
  }
  EXPECT_EQ(resends, kOpenUdpResends);
  Register(*alice);  // a late registration is still taken
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));
}

// The server runs in this process: its accepted sockets are the descriptors here whose local
// port is the server's TCP port and that have a peer.
std::vector<int> AcceptedSockets(int server_port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && ntohs(local.sin_port) == server_port &&
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0)
      out.push_back(fd);
  }
  ::closedir(dir);
  return out;
}

TEST_F(HostileClientTest, AcceptedConnectionsGiveUpOnUnacknowledgedDataAfterTheUserTimeout) {
  auto alice = LogIn("alice");
  TTestClient stranger(TcpPort());
  auto bob = LogIn("bob");  // accepted after the stranger
  const std::vector<int> accepted = AcceptedSockets(TcpPort());
  ASSERT_EQ(accepted.size(), 3u);
  for (const int fd : accepted) {
    unsigned timeout_ms = 0;
    socklen_t len = sizeof timeout_ms;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout_ms, &len), 0);
    EXPECT_EQ(timeout_ms, static_cast<unsigned>(kTestUserTimeout.count()));
    int keepalive = 0;
    len = sizeof keepalive;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
    EXPECT_EQ(keepalive, 1) << "the user timeout is beside keepalive, not instead of it";
  }
}

TEST_F(HostileClientTest, ConnectionsWithoutALoginBeyondTheCapCloseOldestFirst) {
  constexpr std::size_t kSilent = 20;
  std::vector<std::unique_ptr<TTestClient>> silent;
  // One per address, so that only the overall cap applies.
  for (std::size_t i = 0; i < kSilent; ++i)
    silent.push_back(
        std::make_unique<TTestClient>(TcpPort(), 0, ("127.0.1." + std::to_string(i + 1)).c_str()));
  auto alice = LogIn("alice");  // her connection counted too until she logged in
  Register(*alice);
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));

  const std::size_t closed = kSilent + 1 - kTestMaxPendingLogins;
  for (std::size_t i = 0; i < kSilent; ++i) {
    SCOPED_TRACE(i);
    if (i < closed)
      EXPECT_EQ(silent[i]->EndsWithRefusal(), "too many connections are logging in")
          << "not closed long before the login timeout";
    else
      EXPECT_TRUE(silent[i]->StaysOpen(50ms)) << "a newer one was closed first";
  }
}

TEST_F(HostileClientTest, FloodFromFewAddressesIsCutThereFirstAndLoginsFromOthersGetIn) {
  const auto connect = [&](const char* from) {
    return std::make_unique<TTestClient>(TcpPort(), 0, from);
  };
  std::vector<std::unique_ptr<TTestClient>> flood, bystanders, late;
  for (std::size_t i = 0; i < kTestMaxPendingPerAddress + 3; ++i)
    flood.push_back(connect("127.0.2.1"));
  for (int i = 0; i < 2; ++i) bystanders.push_back(connect("127.0.2.2"));
  // One above the overall cap (4 + 2 + 3 = 9 > 8): the address holding the most loses its
  // oldest, not the newcomer.
  static_assert(kTestMaxPendingPerAddress + 2 + 3 == kTestMaxPendingLogins + 1);
  for (int i = 0; i < 3; ++i) late.push_back(connect("127.0.2.3"));
  const std::size_t closed_overall = 1;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    SCOPED_TRACE(i);
    if (i < 3 + closed_overall)
      EXPECT_EQ(flood[i]->EndsWithRefusal(), i < 3 ? "too many connections from your address"
                                                   : "too many connections are logging in")
          << "the flood's oldest go first";
    else
      EXPECT_TRUE(flood[i]->StaysOpen(50ms));
  }
  for (auto& c : bystanders) EXPECT_TRUE(c->StaysOpen(50ms));
  for (auto& c : late) EXPECT_TRUE(c->StaysOpen(50ms));
  auto alice = LogIn("alice");
  Register(*alice);
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));
}

// Users behind one masquerading router share its address with a host that opens connections
// as fast as it can and sends nothing: each of those pushes the address over its cap, yet a
// user's login already in its socket is served, not closed to make room.
// The caps in force, as the real server has them.
class SharedAddressTest : public HostileClientTest {
 protected:
  void Adjust(TServerOptions& o) override {
    HostileClientTest::Adjust(o);
    o.max_pending_logins = kDefaultMaxPendingLogins;
    o.max_pending_per_address = kDefaultMaxPendingPerAddress;
  }
};

TEST_F(SharedAddressTest, LoginsBehindAnAddressFloodedWithSilentConnectionsAreServed) {
  constexpr const char* kShared = "127.0.3.1";
  constexpr int kUsers = 100;
  // A user's connection is as silent as the flood's until its login arrives: when this
  // machine's load holds a user's thread between connect and send while the flood opens a
  // cap's worth of connections, that one is closed. Evicting the oldest unread: 4 to 90 got in.
  constexpr int kServedAtLeast = 95;
  std::atomic<bool> stop = false;
  std::atomic<int> opened = 0;
  std::thread flood([&] {
    // Each is closed here some time after the server has closed it to make room.
    std::deque<std::unique_ptr<TTestClient>> held;
    while (!stop) {
      try {
        held.push_back(std::make_unique<TTestClient>(TcpPort(), 0, kShared));
      } catch (const std::exception&) {
        continue;
      }
      ++opened;
      if (held.size() > 256) held.pop_front();
    }
  });
  // The flood is under way before the first user comes.
  for (const auto until = std::chrono::steady_clock::now() + kWait;
       opened < 500 && std::chrono::steady_clock::now() < until;)
    std::this_thread::yield();

  int served = 0;
  std::vector<std::unique_ptr<TTestClient>> users;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(std::make_unique<TTestClient>(TcpPort(), 0, kShared));
    users.back()->Login("u" + std::to_string(i));
    const auto answer = users.back()->Next();
    served += answer && answer->cmd == CMD_OPEN_UDP;
  }
  const int flood_size = opened;
  stop = true;
  flood.join();
  EXPECT_GE(served, kServedAtLeast) << "while " << flood_size << " silent connections were opened";
}

}  // namespace
