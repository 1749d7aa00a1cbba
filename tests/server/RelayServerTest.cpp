// Relay mode over real loopback sockets: users listed at the server's relay ports, forwarding
// between users who punched each other's port, and what is never forwarded. Every client here
// is on 127.0.0.1, so all of them log in from the same address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PathReport.h"
#include "PrivateFrames.h"
#include "RelayFixture.h"
#include "SetPacer.h"
#include "SignedKeys.h"

namespace {

using namespace std::chrono_literals;

class RelaySetTest : public RelayTest, public ::testing::WithParamInterface<const char*> {
 protected:
  RelaySetTest() { public_address_ = GetParam(); }
};

TEST_P(RelaySetTest, EveryUserIsListedAtTheServersAddressAndARelayPortOfItsOwn) {
  const std::string host = *GetParam() ? GetParam() : "127.0.0.1";
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  const std::string both = SetAt(host, {{"alice", ra}, {"bob", rb}});
  EXPECT_EQ(alice->tcp.NextSet(), both);
  for (const int r : {ra, rb}) {
    EXPECT_GE(r, first_);
    EXPECT_LE(r, last_);
  }
  EXPECT_NE(ra, rb);
  EXPECT_NE(ra, alice->udp.Port());
  EXPECT_NE(rb, bob->udp.Port());
}

INSTANTIATE_TEST_SUITE_P(AddressInSets, RelaySetTest, ::testing::Values("", "192.0.2.1"),
                         [](const auto& info) {
                           return std::string(*info.param ? "PublicAddress" : "AddressReached");
                         });

TEST_F(RelayTest, MessagesCrossBothWaysAndComeFromTheSendersRelayPort) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  ASSERT_TRUE(alice->tcp.NextSet());
  Connect(*alice, ra, *bob, rb);

  alice->udp.SendTo(rb, "alice Send Message : hi bob");
  EXPECT_EQ(NextMessage(*bob, ra), "alice Send Message : hi bob");
  bob->udp.SendTo(ra, "bob Send Message : hi alice");
  EXPECT_EQ(NextMessage(*alice, rb), "bob Send Message : hi alice");
  const std::string largest(kMaxRelayDatagram, 'L');
  bob->udp.SendTo(ra, largest);
  EXPECT_EQ(NextMessage(*alice, rb), largest);
}

TEST_F(RelayTest, DatagramsThatMustNotBeForwardedAreDropped) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  Connect(*alice, ra, *bob, rb);

  TUdpSocket stranger;  // on alice's address, but it never punched
  TUdpSocket other_address("127.0.0.2");
  struct Case {
    const char* what;
    TUdpSocket* from;
    std::string data;
  };
  std::vector<Case> cases = {
      {"stranger", &stranger, "hello bob"},
      {"keepalive", &alice->udp, ""},
      {"too large", &alice->udp, std::string(kMaxRelayDatagram + 1, 'x')},
      {"bob's own port", &stranger, Punch("bob")},
      {"punch of nobody", &stranger, Punch("carol")},
  };
  if (other_address.Bound())
    cases.push_back({"alice's punch from another address", &other_address, Punch("alice")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.from->SendTo(rb, c.data);
    // Both reach the server in the order sent, so had the first been forwarded it would come
    // first.
    alice->udp.SendTo(rb, std::string("after: ") + c.what);
    EXPECT_EQ(NextMessage(*bob, ra), std::string("after: ") + c.what);
  }
}

// bob sends nothing, as a client without keepalives; carol keeps her path towards alice's port
// with keepalives of her own. Once bob has been quiet for the period, alice's keepalives reach
// him, one of a burst; carol gets none.
TEST_F(RelayTest, AKeepaliveGoesOnOnceToAUserWhosePathIsQuietAndNotToOneWhoKeepsItsOwn) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  auto carol = LogIn("carol");
  const int rc = Join(*carol);
  Connect(*alice, ra, *bob, rb);
  Connect(*alice, ra, *carol, rc);
  const auto bob_quiet = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < bob_quiet + kForwardKeepaliveAfter + 500ms) {
    carol->udp.SendTo(ra, "");
    std::this_thread::sleep_for(1s);
  }
  for (const int r : {rb, rb, rc, rc}) alice->udp.SendTo(r, "");
  alice->udp.SendTo(rb, "mark");
  alice->udp.SendTo(rc, "mark");
  EXPECT_EQ(NextMessage(*bob, ra), "") << "the keepalive first";
  EXPECT_EQ(NextMessage(*bob, ra), "mark") << "one of the two";
  EXPECT_EQ(NextMessage(*carol, ra), "mark");
}

TEST_F(RelayTest, NewEndpointResendsTheSetAndTheMovedClientIsHeardAndReachedAtOnce) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  const auto before = alice->tcp.NextSet();
  ASSERT_TRUE(before);
  Connect(*alice, ra, *bob, rb);

  Register(*alice);  // the same endpoint: no set
  alice->udp = TUdpSocket();
  Register(*alice);  // from a new port while the old one is in use: she is asked over TCP
  const auto asked = alice->tcp.Next();
  ASSERT_TRUE(asked && asked->cmd == CMD_OPEN_UDP);
  Register(*alice);  // her answer comes from the new port: her router moved her
  EXPECT_EQ(alice->tcp.NextSet(), before) << "the same text, sent again so that clients punch";
  EXPECT_EQ(bob->tcp.NextSet(), before);

  // Her mappings followed the confirmed move: what she sends from there needs no punch.
  alice->udp.SendTo(rb, "from her new port");  // names nobody
  EXPECT_EQ(NextMessage(*bob, ra), "from her new port");
  bob->udp.SendTo(ra, "to her new endpoint");
  EXPECT_EQ(NextMessage(*alice, rb), "to her new endpoint");
}

TEST_F(RelayTest, PairWhoseOnePunchIsLostChatsOnceItsMessagesNameTheSender) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  ASSERT_TRUE(alice->tcp.NextSet());
  // alice's router drops her one punch towards bob's relay port; bob's arrives.
  bob->udp.SendTo(ra, Punch("bob"));
  alice->udp.SendTo(rb, "alice Send Message : hi bob");
  EXPECT_EQ(NextMessage(*bob, ra), "alice Send Message : hi bob");
  const auto first = alice->udp.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, Punch("bob")) << "his punch waited for her mapping";
  EXPECT_EQ(first->from_port, rb);
  bob->udp.SendTo(ra, "bobSend Message : hi all");
  EXPECT_EQ(NextMessage(*alice, rb), "bobSend Message : hi all");
}

TEST_F(RelayTest, StrangerOnAUsersAddressCannotTakeItsPathInUse) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  ASSERT_TRUE(alice->tcp.NextSet());
  Connect(*alice, ra, *bob, rb);
  // Another host behind bob's address (every client here is on 127.0.0.1) claims his path
  // towards alice's port.
  TUdpSocket thief;
  thief.SendTo(ra, Punch("bob"));
  thief.SendTo(ra, "bob Send Message : it is me");
  alice->udp.SendTo(rb, "alice Send Message : for bob only");
  EXPECT_EQ(NextMessage(*bob, ra), "alice Send Message : for bob only");
  EXPECT_FALSE(thief.Receive(std::chrono::milliseconds(200)));
  bob->udp.SendTo(ra, "mark");
  const auto next = alice->udp.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data, "mark") << "nothing forged reached alice before it";
}

TEST_F(RelayTest, LeaveClosesTheRelayPort) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  ASSERT_TRUE(alice->tcp.NextSet());
  Connect(*alice, ra, *bob, rb);

  bob.reset();
  EXPECT_EQ(alice->tcp.NextSet(), SetAt("127.0.0.1", {{"alice", ra}}));
  // Sets go out after the relay ports of leavers are closed.
  EXPECT_TRUE(TUdpSocket("127.0.0.1", rb).Bound()) << "port " << rb << " is still open";
  EXPECT_FALSE(TUdpSocket("127.0.0.1", ra).Bound());
}

class OnePortRelayTest : public RelayTest {
 protected:
  OnePortRelayTest() { range_size_ = 1; }
};

TEST_F(OnePortRelayTest, UserBeyondTheRangeIsRefusedAndToldWhyAndAPortFreedIsGivenAgain) {
  auto alice = LogIn("alice");
  const int ra = Join(*alice);
  ASSERT_EQ(ra, first_);
  auto bob = LogIn("bob");
  Register(*bob);
  EXPECT_EQ(bob->tcp.EndsWithRefusal(), "the relay has no free port");
  EXPECT_TRUE(alice->tcp.StaysOpen(100ms)) << "bob was listed to alice";

  alice.reset();
  auto carol = LogIn("carol");
  EXPECT_EQ(Join(*carol), first_);
}

// auto promises nothing about addresses: a user without a port is listed at its own endpoint.
class AutoOnePortRelayTest : public OnePortRelayTest {
 protected:
  void Adjust(TServerOptions& o) override {
    OnePortRelayTest::Adjust(o);
    o.relay = ERelayMode::Auto;
  }
};

TEST_F(AutoOnePortRelayTest, UserBeyondTheRangeIsListedAtItsOwnEndpoint) {
  auto alice = LogIn("alice");
  ASSERT_EQ(Join(*alice), first_);
  auto bob = LogIn("bob");
  Register(*bob);
  for (TTestUser* user : {alice.get(), bob.get()}) {
    const auto set = user->tcp.NextSet();
    ASSERT_TRUE(set) << user->id;
    const std::vector<TEntry> entries = ParseSet(*set);
    ASSERT_EQ(entries.size(), 2u) << user->id << ": " << *set;
    EXPECT_EQ(entries[1].id, "bob");
    EXPECT_EQ(entries[1].port, bob->udp.Port()) << user->id << ": " << *set;
  }
}

class SharedAddressRelayTest : public RelayTest {
 protected:
  void Adjust(TServerOptions& o) override {
    RelayTest::Adjust(o);
    o.relay_ports_per_address = 2;
  }
};

TEST_F(SharedAddressRelayTest, AnAddressHoldsAtMostItsShareOfPortsAndTheNextUserIsRefused) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  ASSERT_EQ(alice->tcp.NextSet(), SetAt("127.0.0.1", {{"alice", ra}, {"bob", rb}}));
  auto carol = LogIn("carol");  // the third user of 127.0.0.1
  Register(*carol);
  EXPECT_EQ(carol->tcp.EndsWithRefusal(), "your address holds all the relay ports it may");
  EXPECT_TRUE(alice->tcp.StaysOpen(100ms)) << "carol was listed to alice";
}

}  // namespace

class AutoRelayTest : public RelayTest {
 protected:
  void Adjust(TServerOptions& o) override {
    RelayTest::Adjust(o);
    o.relay = ERelayMode::Auto;
  }
};

// Both on this host, so neither address nor router keeps them apart: once each has punched the
// relay port it was probed from, from its own endpoint, the pair is listed direct.
TEST_F(AutoRelayTest, APairStartsRelayedAndGoesDirectOnceBothPunchFromTheirEndpointsAfterTheProbe) {
  auto p = JoinAliceAndBob();
  EXPECT_EQ(p.alice->tcp.NextSet(), SetAt("127.0.0.1", {{"alice", p.ra}, {"bob", p.rb}}))
      << "relayed until decided";
  // The probe: an empty datagram from the relay port each is about to punch, ahead of its set.
  for (auto [user, from] : {std::pair{p.alice.get(), p.rb}, std::pair{p.bob.get(), p.ra}}) {
    const auto probe = user->udp.Receive();
    ASSERT_TRUE(probe) << user->id << " was not probed";
    EXPECT_EQ(probe->data, "");
    EXPECT_EQ(probe->from_port, from);
  }
  p.alice->udp.SendTo(p.rb, Punch("alice"));
  p.bob->udp.SendTo(p.ra, Punch("bob"));
  const std::string direct =
      SetAt("127.0.0.1", {{"alice", p.alice->udp.Port()}, {"bob", p.bob->udp.Port()}});
  for (TTestUser* user : {p.alice.get(), p.bob.get()}) {
    std::optional<std::string> set;
    // Each punch may be decided in a set of its own.
    for (int i = 0; i < 3 && set != direct; ++i) set = user->tcp.NextSet();
    EXPECT_EQ(set, direct) << user->id;
  }
  // What was sent to the relay port before the new set arrived is still forwarded.
  p.alice->udp.SendTo(p.rb, "alice Send Message : in flight");
  EXPECT_EQ(NextMessage(*p.bob, p.ra), "alice Send Message : in flight");
}

// A user whose punch comes from another port than its endpoint is relayed with everyone: its
// decision changes no set's text, so no set goes out (a client rebuilds its list, and loses
// the user's selection, on every set). A change that shows still goes out at once.
TEST_F(AutoRelayTest, ASetThatWouldRepeatTheLastIsNotSentAgain) {
  auto p = JoinAliceAndBob();
  const std::string relayed = SetAt("127.0.0.1", {{"alice", p.ra}, {"bob", p.rb}});
  ASSERT_EQ(p.alice->tcp.NextSet(), relayed);
  for (TTestUser* user : {p.alice.get(), p.bob.get()}) ASSERT_TRUE(user->udp.Receive()) << "probe";
  TUdpSocket other_port;
  other_port.SendTo(p.rb, Punch("alice"));
  for (TTestUser* user : {p.alice.get(), p.bob.get()})
    EXPECT_EQ(user->tcp.NextSet(4 * kSetInterval), std::nullopt) << user->id;
  auto carol = LogIn("carol");
  Register(*carol);
  for (TTestUser* user : {p.alice.get(), p.bob.get()}) {
    const auto set = user->tcp.NextSet();
    ASSERT_TRUE(set) << user->id;
    EXPECT_TRUE(set->starts_with(relayed)) << user->id << ": " << *set;
    EXPECT_NE(set->find("carol\r\n"), std::string::npos) << user->id;
  }
}

// Neither punches the relay, as when its ports are blocked: after the evidence wait both are
// listed at their own endpoints. A report that the direct path is silent lists the pair relayed
// again, from a client that answered the private chat's offer only.
TEST_F(AutoRelayTest, ASilentPathReportedByAClientThatAnsweredTheOfferListsThePairRelayedAgain) {
  auto alice = LogIn("alice");
  alice->tcp.Send(PrivateKeyFrame("alice", SignedKeyFor("alice", 1)));
  const int ra = Join(*alice);
  auto bob = LogIn("bob");
  const int rb = Join(*bob);
  const std::string direct =
      SetAt("127.0.0.1", {{"alice", alice->udp.Port()}, {"bob", bob->udp.Port()}});
  std::optional<std::string> set;
  for (int i = 0; i < 3 && set != direct; ++i) set = bob->tcp.NextSet();
  ASSERT_EQ(set, direct) << "no datagram of theirs reached the relay";
  while (alice->tcp.NextSet(2 * kSetInterval)) {
  }

  bob->tcp.Send(PathSilentFrame("bob", "alice"));
  EXPECT_EQ(bob->tcp.NextSet(4 * kSetInterval), std::nullopt) << "bob never answered the offer";

  alice->tcp.Send(PathSilentFrame("alice", "bob"));
  const std::string relayed = SetAt("127.0.0.1", {{"alice", ra}, {"bob", rb}});
  EXPECT_EQ(alice->tcp.NextSet(), relayed);
  EXPECT_EQ(bob->tcp.NextSet(), relayed);
}

// Both direct; alice's router gives her a new port. The confirmed move relays her and probes
// her new endpoint; her punch from there reaches a path the relay moved with her (it teaches the
// relay nothing) and still takes the pair direct again.
TEST_F(AutoRelayTest, AUserDirectBeforeARebindingIsListedDirectAgainOnceItPunchesFromItsNewPort) {
  auto p = JoinAliceAndBob();
  for (TTestUser* user : {p.alice.get(), p.bob.get()}) ASSERT_TRUE(user->udp.Receive()) << "probe";
  p.alice->udp.SendTo(p.rb, Punch("alice"));
  p.bob->udp.SendTo(p.ra, Punch("bob"));
  const auto direct = [&] {
    return SetAt("127.0.0.1", {{"alice", p.alice->udp.Port()}, {"bob", p.bob->udp.Port()}});
  };
  const auto set_becomes = [&](const std::string& want) {
    std::optional<std::string> set;
    for (int i = 0; i < 4 && set != want; ++i) set = p.alice->tcp.NextSet();
    return set == want;
  };
  ASSERT_TRUE(set_becomes(direct()));

  p.alice->udp = TUdpSocket();
  Register(*p.alice);
  std::optional<TServerFrame> asked;
  for (int i = 0; i < 4 && !(asked && asked->cmd == CMD_OPEN_UDP); ++i) asked = p.alice->tcp.Next();
  ASSERT_TRUE(asked && asked->cmd == CMD_OPEN_UDP);
  Register(*p.alice);
  EXPECT_TRUE(set_becomes(SetAt("127.0.0.1", {{"alice", p.ra}, {"bob", p.rb}})))
      << "relayed while decided again";
  const auto probe = p.alice->udp.Receive();
  ASSERT_TRUE(probe) << "her new endpoint was not probed";
  EXPECT_EQ(probe->from_port, p.rb);
  p.alice->udp.SendTo(p.rb, Punch("alice"));
  EXPECT_TRUE(set_becomes(direct()));
}
