// Hostile clients against the relay: an id padded with blanks that would read another user's
// messages as its own, and users who come when every relay port is taken, whose addresses mode
// all must still not show.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RelayFixture.h"

namespace {

class HostileRelayTest : public RelayTest {};

TEST_F(HostileRelayTest, IdWithABlankAtAnEndIsRefusedAndTheUserItPadsKeepsItsPath) {
  auto v = LogIn("V");
  const int rv = Join(*v);
  auto w = LogIn("W");
  const int rw = Join(*w);
  ASSERT_TRUE(v->tcp.NextSet());
  Connect(*v, rv, *w, rw);

  // Each stays connected while V's path is tested: had it been taken, it would hold its id.
  struct THostile {
    std::string id;
    TTestClient tcp;
    TUdpSocket udp;
  };
  std::vector<std::unique_ptr<THostile>> hostiles;
  for (const std::string padded : {"V ", " V", "V  "}) {
    hostiles.push_back(std::make_unique<THostile>(padded, TTestClient(TcpPort())));
    THostile& h = *hostiles.back();
    h.tcp.Login(padded);
    SCOPED_TRACE("\"" + padded + "\"");
    EXPECT_EQ(h.tcp.EndsWithRefusal(), "the user id begins or ends with a blank");
    // Read after the login: had it been taken, the id would now have a relay port.
    h.udp.SendTo(UdpPort(), Registration(padded));
  }

  // V's router rebinds it: the relay learns its new mapping from the first datagram that
  // names V, and that must be V's own, not the padded id's.
  v->udp = TUdpSocket();
  Register(*v);
  for (auto frame = v->tcp.Next(); !frame || frame->cmd != CMD_OPEN_UDP; frame = v->tcp.Next())
    ASSERT_TRUE(frame) << "V was not asked about its new port";
  Register(*v);  // its answer from the new port
  ASSERT_TRUE(v->tcp.NextSet());
  for (const std::string text : {"V Send Message : to W", "VSend Message : to all"}) {
    v->udp.SendTo(rw, text);
    EXPECT_EQ(NextMessage(*w, rv), text);
  }
  w->udp.SendTo(rv, "W Send Message : to V");
  EXPECT_EQ(NextMessage(*v, rw), "W Send Message : to V");
}

class FullRelayTest : public HostileRelayTest {
 protected:
  FullRelayTest() { range_size_ = 2; }
};

TEST_F(FullRelayTest, UsersWhoComeWhenEveryPortIsTakenAreRefusedAndNeverListedAtTheirAddress) {
  auto [alice, bob, ra, rb] = JoinAliceAndBob();
  const std::string both = SetAt("127.0.0.1", {{"alice", ra}, {"bob", rb}});
  ASSERT_EQ(alice->tcp.NextSet(), both);
  constexpr int kLate = 5;
  std::vector<std::unique_ptr<TTestUser>> late;
  for (int i = 0; i < kLate; ++i) {
    late.push_back(LogIn("late" + std::to_string(i)));
    Register(*late.back());
  }
  for (auto& user : late) {
    SCOPED_TRACE(user->id);
    EXPECT_EQ(user->tcp.EndsWithRefusal(), "the relay has no free port");
  }
  for (auto* user : {alice.get(), bob.get()})
    EXPECT_TRUE(user->tcp.StaysOpen(std::chrono::milliseconds(100)))
        << user->id << " was sent a set listing a late user";
}

}  // namespace
