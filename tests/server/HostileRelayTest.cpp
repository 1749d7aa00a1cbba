// Hostile clients against the relay: an id padded with blanks that would read another user's
// messages as its own, users who come when every relay port is taken, whose addresses mode all
// must still not show, and strangers on a user's address (every client here is on 127.0.0.1, as
// behind one carrier-grade NAT) or spoofers of its registered endpoint who name it to take its
// path or its class.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrivateDatagram.h"
#include "RelayFixture.h"
#include "SignedKeys.h"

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

// U and V answered the private chat's offer, and V's router gives U's relay port a port of its
// own (not its registered endpoint). A stranger on V's address punches in V's name first, then
// replays V's proven hello from yet another port: neither takes V's path; V's hello does.
TEST_F(HostileRelayTest, AStrangerCannotTakeThePathOfAUserWhoAnsweredTheOfferButItsProofDoes) {
  auto u = LogIn("U");
  u->tcp.Send(PrivateKeyFrame("U", SignedKeyFor("U", 8)));
  const int ru = Join(*u);
  for (auto f = u->tcp.Next(); !f || f->cmd != CMD_PRIVATE_KEYS; f = u->tcp.Next())
    ASSERT_TRUE(f) << "U's key was not recorded";
  auto v = LogIn("V");
  const TOfferRead offer = ReadPrivateOffer(v->offer);
  ASSERT_EQ(offer.status, EPrivateFrame::Read);
  v->tcp.Send(PrivateKeyFrame("V", SignedKeyFor("V", 7)));
  const int rv = Join(*v);
  // A keys frame, after the set or alone: the key, and so V's secret at the relay, is recorded.
  for (auto f = v->tcp.Next(); !f || f->cmd != CMD_PRIVATE_KEYS; f = v->tcp.Next())
    ASSERT_TRUE(f) << "V's key was not recorded";
  ASSERT_TRUE(u->tcp.NextSet());

  TPrivateChannel channel{TSessionKeys(TSessionKey{}, TSessionKey{1})};
  const std::string hello = SealPrivateHello(channel, "V", offer.secret).datagram;
  TUdpSocket stranger, replayer, v_towards_u;
  stranger.SendTo(ru, Punch("V"));
  stranger.SendTo(ru, "V Send Message : forged");
  v_towards_u.SendTo(ru, hello);
  u->udp.SendTo(rv, Punch("U"));
  EXPECT_EQ(NextMessage(*u, rv), hello) << "V's hello, held until U's punch";
  replayer.SendTo(ru, hello);
  u->udp.SendTo(rv, "U Send Message : for V");
  std::optional<TUdpSocket::TDatagram> d;
  while ((d = v_towards_u.Receive()) && d->data == Punch("U")) {
  }
  ASSERT_TRUE(d) << "V's proven path got nothing";
  EXPECT_EQ(d->from_port, ru);
  EXPECT_EQ(d->data, "U Send Message : for V");
  for (TUdpSocket* s : {&stranger, &replayer})
    EXPECT_FALSE(s->Receive(std::chrono::milliseconds(200))) << "got what U sent V";
  // V's plain datagrams on its proven path reach U, as a peer of the basic protocol needs.
  v_towards_u.SendTo(ru, "V Send Message : plain");
  EXPECT_EQ(NextMessage(*u, rv), "V Send Message : plain");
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

// A stranger on V's address names V first, in each form a datagram can, before V's own punch:
// V's datagrams from its registered endpoint take the path back, and what the stranger sent in
// V's name is neither forwarded nor held for U.
TEST_F(HostileRelayTest, AStrangerWhoNamesAUserFirstLosesThePathToItsRegisteredEndpoint) {
  auto u = LogIn("U");
  const int ru = Join(*u);
  const std::vector<std::function<std::string(const std::string&)>> forms = {
      [](const std::string& id) { return Punch(id); },
      [](const std::string& id) { return id + " Send Message : forged to U"; },
      [](const std::string& id) { return id + "Send Message : forged to all"; },
  };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const std::string id = "V" + std::to_string(i);
    const std::string first = forms[i](id);
    SCOPED_TRACE(first);
    auto v = LogIn(id);
    const int rv = Join(*v);
    ASSERT_TRUE(u->tcp.NextSet());
    TUdpSocket stranger;
    // Queued at U's relay port ahead of V's punch.
    stranger.SendTo(ru, first);
    v->udp.SendTo(ru, Punch(id));
    u->udp.SendTo(rv, Punch("U"));
    u->udp.SendTo(rv, "U Send Message : for " + id);
    EXPECT_EQ(NextMessage(*v, ru), "U Send Message : for " + id);
    stranger.SendTo(ru, id + " Send Message : forged again");
    v->udp.SendTo(ru, id + " Send Message : real");
    EXPECT_EQ(NextMessage(*u, rv), id + " Send Message : real") << "nothing forged before it";
    EXPECT_FALSE(stranger.Receive(std::chrono::milliseconds(200)))
        << "the stranger got what U sent " << id;
  }
}

class HostileAutoRelayTest : public HostileRelayTest {
 protected:
  void Adjust(TServerOptions& o) override {
    HostileRelayTest::Adjust(o);
    o.relay = ERelayMode::Auto;
  }

  // The port the set lists the user at; 0 when it is not listed.
  static int PortIn(const std::string& set, const std::string& id) {
    for (const TEntry& e : ParseSet(set))
      if (e.id == id) return e.port;
    return 0;
  }
  // Reads the user's sets until one satisfies `done`; that set, or nothing by the deadline.
  static std::optional<std::string> SetWhere(TTestUser& user,
                                             const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 2 * kWait;
    while (std::chrono::steady_clock::now() < deadline)
      if (const auto set = user.tcp.NextSet(); set && done(*set)) return set;
    return std::nullopt;
  }
  // Drops what the socket received so far (probes, punches released to it).
  static void Drain(TTestUser& user) {
    while (user.udp.Receive(std::chrono::milliseconds(100))) {
    }
  }
};

// U and V are direct; a stranger on V's address names V at U's relay port, where V never sent
// anything (V was probed from W's). V's router keeps one port for every destination, so the
// stranger's datagram is not V's: V keeps its class, the pair its path, and what U sends to V's
// relay port goes to V, not to the stranger.
TEST_F(HostileAutoRelayTest, AStrangersDatagramNeitherUndoesADirectPairNorTakesTheUsersPath) {
  // W first, so that U and V are probed from its port; its punch from another port makes it
  // relayed with both, decided, so that no set changes later on its account.
  auto w = LogIn("W");
  Join(*w);
  auto u = LogIn("U");
  const int ru = Join(*u);
  auto v = LogIn("V");
  const int rv = Join(*v);
  TUdpSocket w_other_port;
  w_other_port.SendTo(ru, Punch("W"));
  for (TTestUser* x : {u.get(), v.get()}) {
    const auto probe = x->udp.Receive();
    ASSERT_TRUE(probe) << x->id << " was not probed";
    const int rw = probe->from_port;
    x->udp.SendTo(rw, Punch(x->id));
  }
  const auto both_direct = [&](const std::string& set) {
    return PortIn(set, "U") == u->udp.Port() && PortIn(set, "V") == v->udp.Port();
  };
  ASSERT_TRUE(SetWhere(*u, both_direct)) << "U never saw the pair direct";
  ASSERT_TRUE(SetWhere(*v, both_direct)) << "V never saw the pair direct";
  Drain(*u);
  Drain(*v);

  TUdpSocket stranger;
  stranger.SendTo(ru, Punch("V"));
  stranger.SendTo(ru, "V Send Message : forged to U");
  // What U would send V had V been listed at its relay port again.
  u->udp.SendTo(rv, Punch("U"));
  u->udp.SendTo(rv, "U Send Message : for V");
  // Forwarded though the pair is direct: it switched less than kDirectGrace ago.
  v->udp.SendTo(ru, "V Send Message : mark");
  EXPECT_EQ(NextMessage(*u, rv), "V Send Message : mark") << "nothing forged before it";
  EXPECT_EQ(NextMessage(*v, ru), "U Send Message : for V");
  EXPECT_FALSE(stranger.Receive(std::chrono::milliseconds(200))) << "the stranger got U's";

  // The next set (a newcomer's) still lists the pair direct.
  auto x = LogIn("X");
  Register(*x);
  const auto set = SetWhere(*u, [](const std::string& s) { return PortIn(s, "X") != 0; });
  ASSERT_TRUE(set);
  EXPECT_EQ(PortIn(*set, "V"), v->udp.Port()) << *set;
}

// V's router gives each destination its own port. A spoofer sends V's punch from V's registered
// endpoint (here V's registration socket) to the port V is probed from, 24 times, ahead of V's
// own punch, which leaves from a port of its own: the pair must stay relayed.
TEST_F(HostileAutoRelayTest, PunchesSpoofedFromASymmetricUsersEndpointDoNotListItDirect) {
  auto u = LogIn("U");
  const int ru = Join(*u);
  auto v = LogIn("V");
  const int rv = Join(*v);
  constexpr int kSpoofed = 24;
  for (int i = 0; i < kSpoofed; ++i) v->udp.SendTo(ru, Punch("V"));
  TUdpSocket v_towards_u;
  v_towards_u.SendTo(ru, Punch("V"));
  u->udp.SendTo(rv, Punch("U"));
  // U's router keeps one port: once decided, U's set lists U at its endpoint.
  const auto set =
      SetWhere(*u, [&](const std::string& s) { return PortIn(s, "U") == u->udp.Port(); });
  ASSERT_TRUE(set) << "U was never decided";
  EXPECT_EQ(PortIn(*set, "V"), rv) << "listed direct: " << *set;
}

}  // namespace
