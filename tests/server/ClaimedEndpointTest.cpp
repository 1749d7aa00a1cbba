// Claims of a user's endpoint through the real server, at its own claim wait: a stranger on the
// user's address who keeps claiming while the user's answers to command 16 are lost, and a
// router that gives a user a new outside port in the middle of a relayed chat.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "RelayFixture.h"

namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// How long a stranger keeps claiming: the first claim's check and its hold, and a second claim.
constexpr auto kClaimingFor = kDefaultClaimWait + kClaimRefusedHold + kDefaultClaimWait;
// What the server promises a user whose router gave it a new port: it is heard and reached
// again within this long of its first datagram from there (3 s of checks and a few round trips;
// p2p-bench-claims measures it). The test waits 2 s more, for a loaded sanitizer build: the old
// code never heals here at all, since V does not re-register on its own.
constexpr auto kHealsWithin = 5s;
constexpr auto kTestSlack = 2s;

// Reads the frames the server sent the user so far; answers each command 16 with a
// registration from its socket of now, unless `answer` says that answer is lost.
template <typename Answer, typename OnSet>
int ReadFrames(TTestUser& user, int udp_port, Answer answer, OnSet on_set) {
  int asked = 0;
  while (const auto frame = user.tcp.Next(20ms)) {
    if (frame->cmd == CMD_CONN_INFO_SET) on_set(frame->payload);
    if (frame->cmd != CMD_OPEN_UDP) continue;
    ++asked;
    if (answer()) user.udp.SendTo(udp_port, Registration(user.id));
  }
  return asked;
}

class ClaimUnderLossTest : public ServerTest {
 protected:
  void Adjust(TServerOptions& o) override { o.claim_wait = kDefaultClaimWait; }
};

TEST_F(ClaimUnderLossTest, StrangerKeepsClaimingWhileTheUsersFirstAnswersAreLostAndNeverMovesIt) {
  auto u = LogIn("U");
  Register(*u);
  ASSERT_TRUE(u->tcp.NextSet());
  auto v = LogIn("V");
  Register(*v);
  const std::string listed = SetOf({{"U", u->udp.Port()}, {"V", v->udp.Port()}});
  ASSERT_EQ(v->tcp.NextSet(), listed);
  ASSERT_EQ(u->tcp.NextSet(), listed);

  // Another host behind V's address re-sends V's registration every 100 ms; of V's answers to
  // command 16 only each kClaimChecks-th arrives (the ones before it are lost on the way).
  TUdpSocket stranger;
  int asked = 0;
  const auto answer = [&] { return ++asked % kClaimChecks == 0; };
  const auto listed_at_home = [&](const std::string& set) {
    EXPECT_EQ(set, listed) << "V's listing moved";
  };
  for (const auto end = TClock::now() + kClaimingFor; TClock::now() < end;) {
    stranger.SendTo(UdpPort(), Registration("V"));
    ReadFrames(*v, UdpPort(), answer, listed_at_home);
    ReadFrames(
        *u, UdpPort(), [] { return false; }, listed_at_home);
    std::this_thread::sleep_for(100ms);
    ASSERT_FALSE(HasFailure());
  }
  EXPECT_GT(asked, kClaimChecks) << "a second claim was asked about after the first's hold";
  EXPECT_FALSE(stranger.Receive(10ms)) << "nothing was sent to the stranger";
  u->udp.SendTo(UdpPort(), Registration("U"));  // U's listing is untouched too: no set
  EXPECT_TRUE(u->tcp.StaysOpen(200ms));
}

class RebindingTest : public RelayTest {
 protected:
  void Adjust(TServerOptions& o) override {
    RelayTest::Adjust(o);
    o.claim_wait = kDefaultClaimWait;
  }
};

TEST_F(RebindingTest, UserGivenANewPortMidChatIsHeardAndReachedAgainWithinFiveSeconds) {
  auto u = LogIn("U");
  const int ru = Join(*u);
  auto v = LogIn("V");
  const int rv = Join(*v);
  ASSERT_TRUE(u->tcp.NextSet());
  Connect(*u, ru, *v, rv);

  // V's router gives it a new outside port; both go on talking, V answering command 16 from
  // the new port. V never re-registers on its own within the test.
  v->udp = TUdpSocket();
  const auto start = TClock::now();
  bool v_heard = false, v_reached = false;
  for (int i = 0; !(v_heard && v_reached); ++i) {
    ASSERT_LT(TClock::now() - start, kHealsWithin + kTestSlack)
        << "V heard: " << v_heard << ", V reached: " << v_reached;
    v->udp.SendTo(ru, "V Send Message : " + std::to_string(i));
    u->udp.SendTo(rv, "U Send Message : " + std::to_string(i));
    ReadFrames(
        *v, UdpPort(), [] { return true; }, [](const std::string&) {});
    for (std::optional<TUdpSocket::TDatagram> d; (d = u->udp.Receive(50ms));)
      v_heard |= d->from_port == rv && d->data.starts_with("V Send Message");
    for (std::optional<TUdpSocket::TDatagram> d; (d = v->udp.Receive(50ms));)
      v_reached |= d->from_port == ru && d->data.starts_with("U Send Message");
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(RebindingTest, ListeningUserGivenANewPortIsReachedOnceTheMoveIsConfirmed) {
  auto u = LogIn("U");
  const int ru = Join(*u);
  auto v = LogIn("V");
  const int rv = Join(*v);
  ASSERT_TRUE(u->tcp.NextSet());
  Connect(*u, ru, *v, rv);

  // V only listens: from its new port it sends the relay nothing but empty keepalives, which
  // name nobody, and the server its re-registration.
  v->udp = TUdpSocket();
  v->udp.SendTo(ru, "");
  Register(*v);
  bool confirmed = false, reached = false;
  for (const auto end = TClock::now() + kDefaultClaimWait + kWait; !confirmed;) {
    ASSERT_LT(TClock::now(), end) << "the move was never confirmed";
    ReadFrames(
        *v, UdpPort(), [] { return true; }, [&](const std::string&) { confirmed = true; });
  }
  for (const auto end = TClock::now() + kWait; !reached;) {
    ASSERT_LT(TClock::now(), end) << "only other datagrams reach V";
    v->udp.SendTo(ru, "");
    u->udp.SendTo(rv, "U Send Message : to V");
    const auto d = v->udp.Receive(500ms);
    ASSERT_TRUE(d) << "U's messages do not reach V at its new port";
    reached = d->from_port == ru && d->data == "U Send Message : to V";
  }
}

}  // namespace
