// The server over real loopback sockets: logins, registrations, sets, and every way a client
// can misbehave without affecting the others.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "FrameSplitter.h"
#include "ServerFixture.h"

namespace {

TEST_F(ServerTest, LoginGetsCommand16AndRegistrationGetsTheSetOfItsSourceEndpoint) {
  TTestUser alice(TcpPort(), "alice");
  alice.tcp.Login("alice");
  const auto open = alice.tcp.Next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->cmd, CMD_OPEN_UDP);
  EXPECT_EQ(open->size, 0);
  // The private chat's offer, which a client of the basic protocol ignores.
  const auto offer = alice.tcp.Next();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->cmd, CMD_PRIVATE_OFFER);

  // Frames after the login are read and ignored.
  alice.tcp.Send(ClientFrame(5, "alice", 4, "junk") + ClientFrame(CMD_LOGIN, "bob", 0));
  Register(alice);
  const auto frame = alice.tcp.Next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->cmd, CMD_CONN_INFO_SET);
  EXPECT_EQ(frame->payload, SetOf({{"alice", alice.udp.Port()}}));
}

TEST_F(ServerTest, EveryListedUserGetsTheSetAfterEachRegistrationNewEndpointAndLeave) {
  auto alice = LogIn("alice");
  Register(*alice);
  ASSERT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));

  auto bob = LogIn("bob");
  Register(*bob);
  const std::string both = SetOf({{"alice", alice->udp.Port()}, {"bob", bob->udp.Port()}});
  EXPECT_EQ(alice->tcp.NextSet(), both);
  EXPECT_EQ(bob->tcp.NextSet(), both);

  Register(*bob);  // the same endpoint again: no set
  MoveTo(*alice, TUdpSocket());
  const std::string moved = SetOf({{"alice", alice->udp.Port()}, {"bob", bob->udp.Port()}});
  EXPECT_EQ(alice->tcp.NextSet(), moved);
  EXPECT_EQ(bob->tcp.NextSet(), moved);

  bob.reset();
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));
}

TEST_F(ServerTest, RegistrationFromAnotherAddressCannotTakeOverAnEndpoint) {
  TUdpSocket mallory("127.0.0.2");
  if (!mallory.Bound()) GTEST_SKIP() << "127.0.0.2 is not a local address here";
  auto bob = LogIn("bob");
  Register(*bob);
  ASSERT_EQ(bob->tcp.NextSet(), SetOf({{"bob", bob->udp.Port()}}));
  auto alice = LogIn("alice");

  // Datagrams reach the server in the order sent, so each set that bob receives after a later
  // registration or leave shows whatever mallory's datagrams changed.
  mallory.SendTo(UdpPort(), Registration("alice"));
  auto carol = LogIn("carol");
  Register(*carol);
  EXPECT_EQ(bob->tcp.NextSet(), SetOf({{"bob", bob->udp.Port()}, {"carol", carol->udp.Port()}}))
      << "alice must not be listed at mallory's endpoint";

  Register(*alice);
  EXPECT_EQ(bob->tcp.NextSet(), SetOf({{"bob", bob->udp.Port()},
                                       {"alice", alice->udp.Port()},
                                       {"carol", carol->udp.Port()}}));
  mallory.SendTo(UdpPort(), Registration("alice"));
  mallory.SendTo(UdpPort(), Registration("nobody"));
  mallory.SendTo(UdpPort(), "hello");
  carol.reset();
  EXPECT_EQ(bob->tcp.NextSet(), SetOf({{"bob", bob->udp.Port()}, {"alice", alice->udp.Port()}}))
      << "alice keeps her own endpoint";
}

TEST_F(ServerTest, RefusedLoginIsClosedAndTheOthersKeepTheirIds) {
  auto alice = LogIn("alice");
  std::string long_length = LoginFrame("abcdefghij");
  long_length[1] = 11;
  // The reason comes in a frame that clients knowing only the basic protocol skip.
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"duplicate id", LoginFrame("alice"), "the id is in use"},
      {"empty id", LoginFrame(""), "the user id is empty"},
      {"line break in id", LoginFrame("x\r\n1.2.3.4"), "the user id has a control character"},
      {"length byte 11", long_length, "the user id is longer than 10 bytes"},
      {"other command first", ClientFrame(CMD_OPEN_UDP, "carol", 0),
       "the first frame was not a login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TTestClient other(TcpPort());
    other.Send(c.bytes);
    EXPECT_EQ(other.EndsWithRefusal(), c.reason);
  }
  Register(*alice);
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}));
}

TEST_F(ServerTest, NegativeOrOversizedDataSizeClosesOnlyThatConnection) {
  auto alice = LogIn("alice");
  Register(*alice);
  const std::string alone = SetOf({{"alice", alice->udp.Port()}});
  ASSERT_EQ(alice->tcp.NextSet(), alone);

  for (const std::int32_t size :
       {-1, std::numeric_limits<std::int32_t>::min(), kMaxClientPayload + 1,
        std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(size);
    TTestClient early(TcpPort());
    early.Send(ClientFrame(CMD_LOGIN, "early", size));
    EXPECT_EQ(early.EndsWithRefusal(), "a frame's size was out of range") << "in the login";

    auto late = LogIn("late");
    Register(*late);
    ASSERT_EQ(alice->tcp.NextSet(),
              SetOf({{"alice", alice->udp.Port()}, {"late", late->udp.Port()}}));
    ASSERT_TRUE(late->tcp.NextSet());
    late->tcp.Send(ClientFrame(9, "late", size));
    EXPECT_TRUE(late->tcp.EndsWithoutData()) << "after the login";
    EXPECT_EQ(alice->tcp.NextSet(), alone) << "late has left";
  }
}

TEST_F(ServerTest, ConnectionWithoutLoginIsClosedAfterTheTimeout) {
  auto alice = LogIn("alice");
  TTestClient silent(TcpPort());
  TTestClient partial(TcpPort());
  partial.Send(LoginFrame("bob").substr(0, 10));

  for (TTestClient* c : {&silent, &partial}) {
    const auto reason = c->EndsWithRefusal();
    ASSERT_TRUE(reason);
    EXPECT_TRUE(reason->starts_with("no login within ")) << *reason;
  }
  Register(*alice);
  EXPECT_EQ(alice->tcp.NextSet(), SetOf({{"alice", alice->udp.Port()}}))
      << "a logged-in user outlives the login timeout";
}

TEST_F(ServerTest, ClientThatNeverReadsIsDisconnectedWhileOthersKeepWorking) {
  auto slow = LogIn("slow", 1024);
  Register(*slow);
  auto alice = LogIn("alice");

  // Each new endpoint of alice sends both users a set. slow never reads its sets, so they pile
  // up until the server gives up on it, and alice's set no longer lists it.
  TUdpSocket sockets[2];
  const auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
  std::string set;
  std::string alice_entry;
  for (int flips = 0; flips == 0 || set.find("slow\r\n") != std::string::npos; ++flips) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "slow is still listed";
    TUdpSocket& from = sockets[flips % 2];
    from.SendTo(UdpPort(), Registration("alice"));
    from.SendTo(UdpPort(), Registration("alice"));  // its answer to the server's check
    alice_entry = SetOf({{"alice", from.Port()}});
    do {
      const auto next = alice->tcp.NextSet();
      ASSERT_TRUE(next) << "alice got no set";
      set = *next;
    } while (set.find(alice_entry) == std::string::npos);
  }
  EXPECT_EQ(set, alice_entry);
  EXPECT_TRUE(slow->tcp.DiscardUntilEnd());
}

}  // namespace
