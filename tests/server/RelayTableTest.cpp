// The relay's bookkeeping: ports (and their cap per address), mappings learned from the
// datagrams that name their sender from its login address, paths in use that cannot be taken,
// the registered endpoint's rank over other ports of the address, datagrams held until the
// receiver's mapping is known, punches absorbed, keepalives forwarded to a user whose path is
// quiet, the per-sender budget at its bound, and what a leave forgets.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Ipv4.h"
#include "PrivateDatagram.h"
#include "RelayTable.h"

namespace {

using namespace std::chrono_literals;
using TBind = TRelayTable::EBind;
using EOpen = TRelayTable::EOpen;

const std::uint32_t kAliceHome = Ip("198.51.100.1");
const std::uint32_t kBobHome = Ip("203.0.113.9");
const TRelayTable::TClock::time_point kT0{};

constexpr TConnId kAlice = 16, kBob = 17, kCarol = 18;
constexpr std::uint16_t kFirst = 40000, kLast = 40009;
constexpr std::size_t kPerAddress = 8;

auto BindAll() {
  return [](std::uint16_t) { return TBind::Bound; };
}

std::optional<std::uint16_t> OpenPort(TRelayTable& table, TConnId user, const std::string& id,
                                      std::uint32_t address,
                                      const std::function<TBind(std::uint16_t)>& bind = BindAll()) {
  if (table.Open(user, id, address, kT0, bind) != EOpen::Opened) return std::nullopt;
  return table.PortOf(user);
}

std::string Punch(const std::string& id) {
  return id + " : Noop Message";
}

// alice and bob with relay ports 40000 and 40001; nobody has sent anything yet.
struct TPair {
  TRelayTable table{kFirst, kLast, kPerAddress};
  std::uint16_t ra = *OpenPort(table, kAlice, "alice", kAliceHome);
  std::uint16_t rb = *OpenPort(table, kBob, "bob", kBobHome);
  // Where each one's router maps its endpoint towards the other's relay port.
  TEndpoint alice_to_rb{kAliceHome, 5001};
  TEndpoint bob_to_ra{kBobHome, 6001};

  // Both punch, alice first: her punch waits for bob's mapping, his releases it.
  void PunchBoth(TRelayTable::TClock::time_point at = kT0) {
    ASSERT_EQ(table.Receive(rb, alice_to_rb, Punch("alice"), at).outcome, ERelay::Held);
    const TRelayResult r = table.Receive(ra, bob_to_ra, Punch("bob"), at);
    ASSERT_EQ(r.outcome, ERelay::Forwarded);
    ASSERT_EQ(r.released, std::vector<std::string>{Punch("alice")});
  }
};

TEST(RelayTableTest, PortsAreGivenInTurnSkippingTakenOnesNotReusedAtOnceAndCappedPerAddress) {
  TRelayTable table(kFirst, kFirst + 3, kPerAddress);
  std::set<std::uint16_t> taken_elsewhere = {kFirst + 1};
  std::vector<std::uint16_t> tried;
  const auto bind = [&](std::uint16_t p) {
    tried.push_back(p);
    return taken_elsewhere.contains(p) ? TBind::PortTaken : TBind::Bound;
  };
  EXPECT_EQ(OpenPort(table, kAlice, "alice", kAliceHome, bind), kFirst);
  EXPECT_EQ(OpenPort(table, kBob, "bob", kBobHome, bind), kFirst + 2);
  EXPECT_EQ(OpenPort(table, kBob, "bob", kBobHome, bind), kFirst + 2) << "one port per user";
  EXPECT_EQ(table.Close(kAlice), kFirst);
  EXPECT_EQ(OpenPort(table, kCarol, "carol", kAliceHome, bind), kFirst + 3)
      << "a port given back comes last";
  EXPECT_EQ(OpenPort(table, kAlice, "alice", kAliceHome, bind), kFirst);
  EXPECT_EQ(tried,
            (std::vector<std::uint16_t>{kFirst, kFirst + 1, kFirst + 2, kFirst + 3, kFirst}));

  tried.clear();
  EXPECT_EQ(table.Open(20, "dave", kBobHome, kT0, bind), EOpen::NoPort) << "range exhausted";
  EXPECT_EQ(tried, std::vector<std::uint16_t>{kFirst + 1});
  taken_elsewhere.clear();
  EXPECT_EQ(OpenPort(table, 20, "dave", kBobHome, bind), kFirst + 1) << "tried again later";

  TRelayTable starved(kFirst, kLast, kPerAddress);
  int tries = 0;
  EXPECT_EQ(starved.Open(kAlice, "alice", kAliceHome, kT0,
                         [&](std::uint16_t) {
                           ++tries;
                           return TBind::GiveUp;
                         }),
            EOpen::NoPort);
  EXPECT_EQ(tries, 1) << "out of descriptors: no other port is tried";
  EXPECT_EQ(starved.PortOf(kAlice), std::nullopt);

  // One address holds at most kPerAddress ports; others still get theirs.
  TRelayTable shared(kFirst, kLast, kPerAddress);
  for (std::size_t i = 0; i < kPerAddress; ++i)
    ASSERT_TRUE(OpenPort(shared, 100 + i, "u" + std::to_string(i), kAliceHome)) << i;
  EXPECT_EQ(shared.Open(200, "late", kAliceHome, kT0, BindAll()), EOpen::AddressFull);
  EXPECT_TRUE(OpenPort(shared, 201, "bob", kBobHome)) << "another address";
  shared.Close(100);
  EXPECT_TRUE(OpenPort(shared, 200, "late", kAliceHome)) << "a port of the address was freed";
}

TEST(RelayTableTest, AMappingIsLearnedOnlyFromADatagramNamingAUserFromItsLoginAddress) {
  struct Case {
    const char* what;
    std::string data;
    TEndpoint from;
    bool learned;
  };
  const std::vector<Case> cases = {
      {"punch", Punch("bob"), {kBobHome, 6001}, true},
      {"message to one", "bob Send Message : hi", {kBobHome, 6001}, true},
      {"message to all", "bobSend Message : hi", {kBobHome, 6001}, true},
      {"message whose text names someone",
       "bob Send Message : carol Send Message : x",
       {kBobHome, 6001},
       true},
      {"other address", Punch("bob"), {kAliceHome, 6001}, false},
      {"id in other case", Punch("Bob"), {kBobHome, 6001}, false},
      {"trailing blank", Punch("bob") + " ", {kBobHome, 6001}, false},
      {"no suffix", "bob", {kBobHome, 6001}, false},
      {"suffix alone", " : Noop Message", {kBobHome, 6001}, false},
      {"message without the id", " Send Message : hi", {kBobHome, 6001}, false},
      {"id not at the start", "x bob Send Message : hi", {kBobHome, 6001}, false},
      {"id without a relay port", Punch("carol"), {kBobHome, 6001}, false},
      {"owner's own punch", Punch("alice"), {kAliceHome, 5002}, false},
      {"empty", "", {kBobHome, 6001}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPair p;
    const TRelayResult r = p.table.Receive(p.ra, c.from, c.data, kT0);
    EXPECT_EQ(r.learned, c.learned);
    EXPECT_EQ(r.outcome, c.learned ? ERelay::Held : ERelay::Stranger);
    if (c.learned) {
      EXPECT_EQ(r.sender, kBob);
    }
    // Had it been learned, an unnamed datagram from there would now be taken as bob's.
    EXPECT_EQ(p.table.Receive(p.ra, c.from, "x", kT0).sender, c.learned ? kBob : 0);
  }
}

// Ids that are prefixes or extensions of each other, or hold the words of the datagrams, all
// from one address: each datagram names exactly the user who sends it, or nobody.
TEST(RelayTableTest, EachDatagramNamesExactlyItsSenderAmongIdsThatExtendEachOther) {
  const std::vector<std::string> ids = {"V", "VV", "V V", "V Send", "VSend", "V : Noop"};
  struct Case {
    std::string data;
    const char* sender;  // nullptr: nobody
  };
  const std::vector<Case> cases = {
      {"V : Noop Message", "V"},
      {"VV : Noop Message", "VV"},
      {"V V : Noop Message", "V V"},
      {"V : Noop : Noop Message", "V : Noop"},
      {"V Send Message : hi", "V"},
      {"VSend Message : hi all", "V"},
      {"VV Send Message : V Send Message : x", "VV"},
      {"V V Send Message : hi", "V V"},
      {"V VSend Message : hi all", "V V"},
      {"V Send Send Message : hi", "V Send"},
      {"VSend Send Message : hi", "VSend"},
      {"VSendSend Message : hi all", "VSend"},
      {"V : Noop Send Message : hi", "V : Noop"},
      {"V Send Message : x : Noop Message", "V"},
      // What only an id with a blank at an end would send, which no login holds.
      {"V  : Noop Message", nullptr},
      {"V  Send Message : hi", nullptr},
      {" V Send Message : hi", nullptr},
      {" VSend Message : hi all", nullptr},
      // Private datagrams: the id, then 0x00 (crypto/PrivateDatagram.h); proof or not.
      {std::string("V\0\x02", 3) + std::string(40, 'x'), "V"},
      {std::string("V V\0\x01", 5) + std::string(40, '\0'), "V V"},
      {std::string("VSend\0\x01", 7) + " Send Message : hi", "VSend"},
      {std::string(" V\0\x01", 4) + std::string(40, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    TRelayTable table(kFirst, kLast, kPerAddress);
    const std::uint16_t ra = *OpenPort(table, kAlice, "alice", kAliceHome);
    std::map<TConnId, std::string> by_conn;
    TConnId expected = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const TConnId conn = 100 + i;
      ASSERT_TRUE(OpenPort(table, conn, ids[i], kBobHome)) << ids[i];
      by_conn[conn] = ids[i];
      if (c.sender && ids[i] == c.sender) expected = conn;
    }
    const TRelayResult r = table.Receive(ra, {kBobHome, 6001}, c.data, kT0);
    EXPECT_EQ(by_conn[r.sender], c.sender ? c.sender : "");
    EXPECT_EQ(r.sender, expected);
  }
}

TEST(RelayTableTest, DatagramsWaitForTheReceiversMappingAndGoOnceItIsKnownEvenWithoutItsPunch) {
  TPair p;
  // bob's punch towards alice's port is lost on the way; his punch arrives first and waits.
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0).outcome, ERelay::Held);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, "bob Send Message : 1", kT0).outcome, ERelay::Held);
  // alice never punched bob (her punch was dropped by her router); her message names her.
  TRelayResult r = p.table.Receive(p.rb, p.alice_to_rb, "alice Send Message : hi", kT0 + 1s);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.outcome, ERelay::Forwarded);
  EXPECT_EQ(r.from_port, p.ra);
  EXPECT_EQ(r.to, p.bob_to_ra);
  EXPECT_EQ(r.released, (std::vector<std::string>{Punch("bob"), "bob Send Message : 1"}))
      << "sent from the port it arrived at (bob's) to her";
  r = p.table.Receive(p.ra, p.bob_to_ra, "bob Send Message : 2", kT0 + 1s);
  EXPECT_EQ(r.outcome, ERelay::Forwarded);
  EXPECT_EQ(r.from_port, p.rb);
  EXPECT_EQ(r.to, p.alice_to_rb);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "", kT0 + 1s).outcome, ERelay::Keepalive);
  EXPECT_EQ(p.table.Receive(p.ra, p.alice_to_rb, "hi", kT0).outcome, ERelay::Stranger)
      << "her mapping towards bob's port is not one towards her own";
}

TEST(RelayTableTest, HeldDatagramsAreBoundedPerPairAndInTime) {
  TPair p;
  ASSERT_EQ(p.table.Receive(p.rb, p.alice_to_rb, Punch("alice"), kT0).outcome, ERelay::Held);
  for (std::size_t i = 0; i < kHeldPerPair; ++i)
    ASSERT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "m" + std::to_string(i), kT0).outcome,
              ERelay::Held)
        << i;
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "one too many", kT0).outcome,
            ERelay::PeerNotPunched);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0 + kHeldFor - 1ns).released.size(),
            kHeldPerPair + 1)
      << "her punch and the messages, held before his mapping was known";

  TPair late;
  ASSERT_EQ(late.table.Receive(late.rb, late.alice_to_rb, Punch("alice"), kT0).outcome,
            ERelay::Held);
  EXPECT_TRUE(
      late.table.Receive(late.ra, late.bob_to_ra, Punch("bob"), kT0 + kHeldFor).released.empty());
  EXPECT_EQ(late.table.HeldBytes(), 0u);
}

TEST(HeldDatagramsTest, AllPairsTogetherHoldAtMostTheirBytesAndTimeFreesThem) {
  THeldDatagrams held;
  const std::string data(904, 'x');  // with its bookkeeping: 1,000 bytes
  std::size_t pairs = 0;
  while (held.Hold(pairs, pairs + 1, data, kT0)) ++pairs;
  EXPECT_EQ(pairs, kMaxHeldBytes / (data.size() + kHeldOverhead));
  EXPECT_LE(held.Bytes(), kMaxHeldBytes);
  EXPECT_FALSE(held.Hold(1 << 20, 1, data, kT0 + kHeldFor - 1ns)) << "full, even for a new pair";
  EXPECT_TRUE(held.Hold(1 << 20, 1, data, kT0 + kHeldFor)) << "the first ones expired";
  EXPECT_EQ(held.Take(0, 1, kT0 + kHeldFor), std::vector<std::string>{});
  held.Forget(1 << 20);
  held.Expire(kT0 + 2 * kHeldFor);
  EXPECT_EQ(held.Bytes(), 0u);
  EXPECT_EQ(held.NextExpiry(), std::nullopt);
}

TEST(RelayTableTest, APathInUseCannotBeTakenFromAnotherPortOfTheAddressButAQuietOneMoves) {
  TPair p;
  p.PunchBoth();
  const TEndpoint thief{kBobHome, 6099};  // behind bob's carrier-grade NAT
  // bob's keepalive keeps his path in use (and goes on to alice, quiet since her punch).
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, "", kT0 + 20s).outcome, ERelay::Forwarded);
  for (const auto& data : {Punch("bob"), std::string("bob Send Message : it is me")}) {
    SCOPED_TRACE(data);
    const TRelayResult r = p.table.Receive(p.ra, thief, data, kT0 + 20s + kPathInUseWindow - 1ns);
    EXPECT_EQ(r.outcome, ERelay::PathInUse);
    EXPECT_FALSE(r.learned);
  }
  TRelayResult r = p.table.Receive(p.rb, p.alice_to_rb, "to bob", kT0 + 21s);
  EXPECT_EQ(r.to, p.bob_to_ra) << "still bob's own mapping";

  // bob's router moved him: the old mapping goes quiet and the new one is taken.
  const TEndpoint moved{kBobHome, 6200};
  r = p.table.Receive(p.ra, moved, Punch("bob"), kT0 + 20s + kPathInUseWindow);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "to bob", kT0 + 51s).to, moved);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, "old", kT0 + 51s).outcome, ERelay::Stranger);

  // Proven over TCP: his mappings follow him at once, and are his path in use.
  const TEndpoint moved_again{kBobHome, 6300};
  p.table.Moved(kBob, moved, moved_again, kT0 + 52s);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "to bob", kT0 + 52s).to, moved_again);
  EXPECT_EQ(p.table.Receive(p.ra, thief, Punch("bob"), kT0 + 52s).outcome, ERelay::PathInUse);
}

TEST(RelayTableTest, AConfirmedMoveCarriesTheMappingsThatWereTheOldEndpointAndForgetsTheOthers) {
  TRelayMappings m(kFirst, kLast);
  const TEndpoint home{kBobHome, 6001}, own{kBobHome, 7003}, moved{kBobHome, 6500};
  // bob's router kept one outside port towards two relay ports, and gave a third its own.
  ASSERT_EQ(m.Learn(kBob, kFirst, home, kT0), TRelayMappings::ELearn::Learned);
  ASSERT_EQ(m.Learn(kBob, kFirst + 1, home, kT0), TRelayMappings::ELearn::Learned);
  ASSERT_EQ(m.Learn(kBob, kFirst + 3, own, kT0), TRelayMappings::ELearn::Learned);
  m.Moved(kBob, home, moved, kT0 + 40s);
  EXPECT_EQ(m.Towards(kBob, kFirst), moved);
  EXPECT_EQ(m.Towards(kBob, kFirst + 1), moved);
  EXPECT_EQ(m.Towards(kBob, kFirst + 2), std::nullopt) << "never seen there";
  EXPECT_EQ(m.Towards(kBob, kFirst + 3), std::nullopt) << "not the old endpoint: learned again";
  EXPECT_EQ(m.SenderAt(kFirst, moved), kBob);
  EXPECT_EQ(m.SenderAt(kFirst, home), 0u);
  EXPECT_EQ(m.SenderAt(kFirst + 3, own), 0u);
  EXPECT_EQ(m.Entries(), 1u);
  // In use as of the move, though the old mapping was quiet: another port cannot take it.
  EXPECT_EQ(m.Learn(kBob, kFirst, {kBobHome, 6666}, kT0 + 40s + kPathInUseWindow - 1ms),
            TRelayMappings::ELearn::InUse);
  m.Moved(kCarol, home, moved, kT0 + 41s);  // nothing known of her: nothing to carry
  EXPECT_EQ(m.Entries(), 1u);
}

// Datagrams naming bob at alice's port, in order, and what each is taken as: his registered
// endpoint outranks another port of his address unless his router gives each destination its
// own port, and a router that keeps one port for every destination has no other port.
TEST(RelayTableTest, TheRegisteredEndpointOutranksOtherPortsOfTheAddressAsTheRouterAllows) {
  const TEndpoint endpoint{kBobHome, 6001};  // also his mapping towards every relay port
  const TEndpoint stranger{kBobHome, 6099};  // behind his carrier-grade NAT, or his own port
  struct TNamed {
    TEndpoint from;
    std::chrono::milliseconds at;
    ERouter router;
  };
  struct Case {
    const char* what;
    std::vector<TNamed> named;
    ERelay last;                       // the last datagram's outcome
    std::optional<TEndpoint> mapping;  // bob's mapping towards alice's port after it
  };
  using enum ERouter;
  const std::vector<Case> cases = {
      {"the endpoint takes back a path another port took first and keeps in use",
       {{stranger, 0ms, Unknown}, {stranger, 1000ms, Unknown}, {endpoint, 1001ms, Unknown}},
       ERelay::Held,
       endpoint},
      {"another port never takes the endpoint's path, however quiet",
       {{endpoint, 0ms, Unknown}, {stranger, 3600s, Unknown}},
       ERelay::PathInUse,
       endpoint},
      {"one port for every destination: another port is not its own",
       {{stranger, 0ms, OnePort}},
       ERelay::PathInUse,
       std::nullopt},
      {"one port for every destination: nor where its endpoint's path went quiet",
       {{endpoint, 0ms, OnePort}, {stranger, 3600s, OnePort}},
       ERelay::PathInUse,
       endpoint},
      {"one port for every destination: its endpoint replaces what another port left",
       {{stranger, 0ms, Unknown}, {endpoint, 1000ms, OnePort}},
       ERelay::Held,
       endpoint},
      {"a port per destination: the endpoint does not outrank a path in use",
       {{stranger, 0ms, PerDestination}, {endpoint, 1000ms, PerDestination}},
       ERelay::PathInUse,
       stranger},
      {"a port per destination: the endpoint's path, quiet, is taken as any other",
       {{endpoint, 0ms, PerDestination}, {stranger, kPathInUseWindow, PerDestination}},
       ERelay::Held,
       stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPair p;
    p.table.SetEndpoint(kBob, endpoint);
    TRelayResult r;
    for (const TNamed& n : c.named)
      r = p.table.Receive(p.ra, n.from, Punch("bob"), kT0 + n.at,
                          [&](TConnId) { return n.router; });
    EXPECT_EQ(r.outcome, c.last);
    EXPECT_EQ(r.sender, kBob) << "a refusal still names the user";
    EXPECT_EQ(p.table.MappingTowards(kBob, p.ra), c.mapping);
  }
}

TEST(RelayTableTest, WhatAnotherPortSentInAUsersNameIsDroppedWhenItsEndpointTakesThePathBack) {
  TPair p;
  p.table.SetEndpoint(kBob, p.bob_to_ra);
  const TEndpoint stranger{kBobHome, 6099};
  ASSERT_EQ(p.table.Receive(p.ra, stranger, "bob Send Message : forged", kT0).outcome,
            ERelay::Held);
  ASSERT_TRUE(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0 + 1s).learned);
  const TRelayResult r = p.table.Receive(p.rb, p.alice_to_rb, Punch("alice"), kT0 + 1s);
  EXPECT_EQ(r.released, std::vector<std::string>{Punch("bob")}) << "only his own punch";
  EXPECT_EQ(p.table.Receive(p.ra, stranger, "bob Send Message : forged", kT0 + 1s).outcome,
            ERelay::PathInUse);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "to bob", kT0 + 1s).to, p.bob_to_ra);
}

// A keepalive from alice at bob's port goes on to bob, who sends none of his own, only when his
// path towards her port has been quiet for the period: his own datagrams there, or a keepalive
// forwarded on it, keep it.
TEST(RelayTableTest,
     AKeepaliveGoesOncePerPeriodToAUserWithoutKeepalivesWhosePathToTheSenderIsQuiet) {
  constexpr auto kQuiet = kForwardKeepaliveAfter;
  enum class ESend { AliceToBob, BobToAlice, BobToCarol };
  struct TStep {
    ESend send;
    std::chrono::nanoseconds at;  // after kT0
    std::string data;
    ERelay want;
  };
  struct Case {
    const char* what;
    bool punched;  // both punched at kT0
    std::vector<TStep> steps;
  };
  const std::vector<Case> cases = {
      {"quiet for just under the period",
       true,
       {{ESend::AliceToBob, kQuiet - 1ns, "", ERelay::Keepalive}}},
      {"quiet for exactly the period", true, {{ESend::AliceToBob, kQuiet, "", ERelay::Forwarded}}},
      {"one per period on a path",
       true,
       {{ESend::AliceToBob, kQuiet, "", ERelay::Forwarded},
        {ESend::AliceToBob, kQuiet, "", ERelay::Keepalive},
        {ESend::AliceToBob, 2 * kQuiet - 1ns, "", ERelay::Keepalive},
        {ESend::AliceToBob, 2 * kQuiet, "", ERelay::Forwarded}}},
      {"an owner who sends keepalives keeps its paths itself",
       true,
       {{ESend::BobToAlice, 1s, "", ERelay::Keepalive},
        {ESend::AliceToBob, 10 * kQuiet, "", ERelay::Keepalive}}},
      {"the owner's message keeps its path",
       true,
       {{ESend::BobToAlice, kQuiet - 1ns, "bob Send Message : hi", ERelay::Forwarded},
        {ESend::AliceToBob, 2 * kQuiet - 2ns, "", ERelay::Keepalive},
        {ESend::AliceToBob, 2 * kQuiet - 1ns, "", ERelay::Forwarded}}},
      // One outside port for every destination: what he sends carol does not keep his router's
      // flow towards alice's port.
      {"the owner is active only towards another port",
       true,
       {{ESend::BobToCarol, 1s, "bob Send Message : hi carol", ERelay::Held},
        {ESend::BobToCarol, kQuiet - 1ns, "bob Send Message : still there?", ERelay::Held},
        {ESend::AliceToBob, kQuiet, "", ERelay::Forwarded}}},
      {"the owner's mapping is not known: nothing, nor held",
       false,
       {{ESend::AliceToBob, kQuiet, Punch("alice"), ERelay::Held},
        {ESend::AliceToBob, kQuiet, "", ERelay::Keepalive},
        {ESend::AliceToBob, kQuiet + kHeldFor - 1ns, "", ERelay::Keepalive}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPair p;
    const std::uint16_t rc = *OpenPort(p.table, kCarol, "carol", kAliceHome);
    if (c.punched) p.PunchBoth();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const TStep& s = c.steps[i];
      SCOPED_TRACE(i);
      const bool to_bob = s.send == ESend::AliceToBob;
      const TEndpoint from = to_bob ? p.alice_to_rb : p.bob_to_ra;
      const std::uint16_t port = to_bob ? p.rb : s.send == ESend::BobToAlice ? p.ra : rc;
      const TRelayResult r = p.table.Receive(port, from, s.data, kT0 + s.at);
      EXPECT_EQ(r.outcome, s.want);
      if (r.outcome == ERelay::Forwarded) {
        EXPECT_EQ(r.from_port, to_bob ? p.ra : p.rb) << "from the sender's port";
        EXPECT_EQ(r.to, to_bob ? p.bob_to_ra : p.alice_to_rb) << "to the owner's path towards it";
      }
    }
    if (!c.punched) {
      // bob punches at last: only alice's punch waited for his mapping.
      const auto at = kT0 + kQuiet + kHeldFor - 1ns;
      EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), at).released,
                std::vector<std::string>{Punch("alice")});
    }
  }
}

TEST(RelayTableTest, AForwardedKeepaliveIsChargedToItsSendersBudgetAndOneOverItIsNotCounted) {
  TPair p;
  p.PunchBoth();
  // Long after the punches: the budgets are full.
  const auto t = kT0 + 1h;
  const auto send = [&](const std::string& data, auto at) {
    return p.table.Receive(p.rb, p.alice_to_rb, data, at).outcome;
  };
  for (std::int64_t i = 0; i + 1 < kRelayRate.datagram_burst; ++i)
    ASSERT_EQ(send("x", t), ERelay::Forwarded) << i;
  EXPECT_EQ(send("", t), ERelay::Forwarded) << "the last datagram of her burst";
  EXPECT_EQ(send("x", t), ERelay::OverRate);

  // Her budget spent, a keepalive is dropped and leaves bob's path quiet: the next one goes
  // once her budget has a datagram again.
  const auto per_datagram = std::chrono::nanoseconds(1s) / kRelayRate.datagrams_per_second;
  const auto later = t + 1h;
  for (std::int64_t i = 0; i < kRelayRate.datagram_burst; ++i)
    ASSERT_EQ(send("x", later), ERelay::Forwarded) << i;
  EXPECT_EQ(send("", later), ERelay::OverRate);
  EXPECT_EQ(send("", later + per_datagram), ERelay::Forwarded);
}

TEST(RelayTableTest, RepeatedPunchesOnAPathInUseAreAbsorbedAndFree) {
  TPair p;
  p.PunchBoth();
  for (int i = 0; i < 2 * kRelayRate.datagram_burst; ++i)
    ASSERT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0 + 1s).outcome, ERelay::Absorbed)
        << i;
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, "bob Send Message : hi", kT0 + 1s).outcome,
            ERelay::Forwarded)
      << "absorbed punches cost nothing of his budget";
  // After a quiet spell a punch tells the peer something again.
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0 + 1s + kPathInUseWindow).outcome,
            ERelay::Forwarded);
}

TEST(RelayTableTest, OneOutsidePortForEveryDestinationCostsOneEntryAndPerDestinationPortsOneEach) {
  TRelayTable table(kFirst, kLast, kPerAddress);
  constexpr int kUsers = 6;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < kUsers; ++i)
    ports.push_back(*OpenPort(table, 100 + i, "u" + std::to_string(i), Ip("192.0.2.1") + i));
  // u0 and u1 keep one outside port for every destination; the others' routers give each
  // destination a port of its own.
  const auto mapping = [](int from, int to) {
    return TEndpoint{Ip("192.0.2.1") + static_cast<std::uint32_t>(from),
                     static_cast<std::uint16_t>(from < 2 ? 5000 : 5000 + to)};
  };
  for (int from = 0; from < kUsers; ++from)
    for (int to = 0; to < kUsers; ++to)
      if (from != to)
        table.Receive(ports[to], mapping(from, to), Punch("u" + std::to_string(from)), kT0);
  EXPECT_EQ(table.MappingEntries(), 2u + 4u * (kUsers - 1));
  for (int from = 0; from < kUsers; ++from)
    for (int to = 0; to < kUsers; ++to) {
      if (from == to) continue;
      const TRelayResult r = table.Receive(ports[to], mapping(from, to), "x", kT0 + 1s);
      EXPECT_EQ(r.outcome, ERelay::Forwarded) << from << " -> " << to;
      EXPECT_EQ(r.to, mapping(to, from)) << from << " -> " << to;
    }
}

TEST(RelayTableTest, SendersBudgetHoldsAtItsBoundAndRefillsAtItsRate) {
  struct Case {
    const char* what;
    std::size_t size;
    std::int64_t passes_at_once;
    std::chrono::nanoseconds per_datagram;  // refill time of one more
  };
  const std::vector<Case> cases = {
      {"small datagrams: the datagram bound", 1, kRelayRate.datagram_burst,
       std::chrono::nanoseconds(1s) / kRelayRate.datagrams_per_second},
      {"largest datagrams: the byte bound", kMaxRelayDatagram,
       kRelayRate.byte_burst / static_cast<std::int64_t>(kMaxRelayDatagram),
       std::chrono::nanoseconds(1s) * static_cast<std::int64_t>(kMaxRelayDatagram) /
           kRelayRate.bytes_per_second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPair p;
    p.PunchBoth();
    // Long after the punches, which cost each of them a datagram: the budgets are full.
    const auto t = kT0 + 1h;
    const std::string data(c.size, 'x');
    const auto send = [&](auto at) { return p.table.Receive(p.rb, p.alice_to_rb, data, at); };
    for (std::int64_t i = 0; i < c.passes_at_once; ++i)
      ASSERT_EQ(send(t).outcome, ERelay::Forwarded) << i;
    TRelayResult r = send(t);
    EXPECT_EQ(r.outcome, ERelay::OverRate);
    EXPECT_TRUE(r.started_dropping);
    r = send(t + c.per_datagram - 1ns);
    EXPECT_EQ(r.outcome, ERelay::OverRate);
    EXPECT_FALSE(r.started_dropping) << "logged once per spell";
    EXPECT_EQ(send(t + c.per_datagram).outcome, ERelay::Forwarded);
    EXPECT_EQ(send(t + c.per_datagram).outcome, ERelay::OverRate);
    EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, data, t).outcome, ERelay::Forwarded)
        << "the budget is the sender's own";
    // Long idle refills no more than the burst.
    const auto later = t + 1h;
    for (std::int64_t i = 0; i < c.passes_at_once; ++i)
      ASSERT_EQ(send(later).outcome, ERelay::Forwarded) << i;
    EXPECT_EQ(send(later).outcome, ERelay::OverRate);
  }
}

TEST(RelayTableTest, CloseForgetsThePortItsMappingsAndTheMappingsTowardsIt) {
  TPair p;
  p.PunchBoth();
  ASSERT_EQ(OpenPort(p.table, kCarol, "carol", kBobHome), kFirst + 2);
  const TEndpoint carol_to_ra{kBobHome, 7001};
  ASSERT_TRUE(p.table.Receive(p.ra, carol_to_ra, Punch("carol"), kT0).learned);

  EXPECT_EQ(p.table.Close(kBob), p.rb);
  EXPECT_EQ(p.table.Close(kBob), std::nullopt);
  EXPECT_EQ(p.table.PortOf(kBob), std::nullopt);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "hi", kT0).outcome, ERelay::NoSuchPort);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, "hi", kT0).outcome, ERelay::Stranger);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0).outcome, ERelay::Stranger)
      << "his id left with him";
  EXPECT_EQ(p.table.Receive(p.ra, carol_to_ra, "hi", kT0).outcome, ERelay::Held)
      << "carol's mapping stays";

  // bob logs in again: a new port, and both must punch again.
  const auto rb2 = OpenPort(p.table, 30, "bob", kBobHome);
  ASSERT_TRUE(rb2);
  EXPECT_NE(*rb2, p.rb);
  EXPECT_EQ(p.table.Receive(*rb2, p.alice_to_rb, "hi", kT0).outcome, ERelay::Stranger);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0).outcome, ERelay::Held);
}

TEST(RelayTableTest, SetListsUsersAtTheirRelayPortOrWithoutOneAtTheirOwnEndpointInOrder) {
  TRelayTable table(kFirst, kFirst, kPerAddress);
  ASSERT_EQ(OpenPort(table, kBob, "bob", kBobHome), kFirst);
  ASSERT_EQ(table.Open(kAlice, "alice", kAliceHome, kT0, BindAll()), EOpen::NoPort);
  const std::vector<TListedUser> listed = {{kAlice, "alice", kAliceHome, {kAliceHome, 22015}},
                                           {kBob, "bob", kBobHome, {kBobHome, 22016}}};
  EXPECT_EQ(table.SetText(listed, Ip("192.0.2.5")),
            "alice\r\n198.51.100.1\r\n22015\r\nbob\r\n192.0.2.5\r\n40000\r\n");
  EXPECT_EQ(table.SetText({}, Ip("192.0.2.5")), "");
}

}  // namespace

namespace {

// Sealed datagrams of a user who answered the private chat's offer, towards one peer (one
// channel, so one counter). The relay never opens them: any session keys do.
struct TPrivateSender {
  std::string id;
  TRelaySecret secret;
  TPrivateChannel channel{TSessionKeys(TSessionKey{}, TSessionKey{1})};
  std::string Hello() { return SealPrivateHello(channel, id, secret).datagram; }
};

TRelaySecret SecretOf(unsigned char fill) {
  TRelaySecret s{};
  s.fill(fill);
  return s;
}

// alice answered the offer; her router gives bob's relay port the mapping alice_to_rb, and a
// stranger behind her carrier-grade NAT tries every way to take that path.
TEST(RelayTableTest, ForAUserWhoAnsweredOnlyItsFreshProofTeachesAMappingAndOutranksAnyOther) {
  TPair p;
  const TEndpoint endpoint{kAliceHome, 5000};  // registered
  const TEndpoint stranger{kAliceHome, 7777};
  p.table.SetEndpoint(kAlice, endpoint);
  p.table.SetSecret(kAlice, SecretOf(1));
  p.table.SetSecret(kBob, SecretOf(3));  // bob answered too: alice proves her datagrams to him
  TPrivateSender to_bob{"alice", SecretOf(1)};
  TPrivateSender forger{"alice", SecretOf(2)};
  const std::string first = to_bob.Hello();

  // A forged proof teaches nothing. Before her first proof at bob's port, plain datagrams in her
  // name (she sends plain ones until bob's key reaches her) teach nothing either: they wait for
  // her proof from their source.
  EXPECT_EQ(p.table.Receive(p.rb, stranger, forger.Hello(), kT0).outcome, ERelay::Unproven);
  for (const std::string plain : {Punch("alice"), std::string("alice Send Message : me")}) {
    const TRelayResult waits = p.table.Receive(p.rb, stranger, plain, kT0);
    EXPECT_EQ(waits.outcome, ERelay::AwaitsProof);
    EXPECT_FALSE(waits.learned);
  }
  EXPECT_FALSE(p.table.MappingTowards(kAlice, p.rb));
  // Her proof takes the path, and what waited from the stranger is dropped.
  TRelayResult r = p.table.Receive(p.rb, p.alice_to_rb, first, kT0);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.sender, kAlice);
  EXPECT_TRUE(r.proven_first.empty());
  EXPECT_EQ(r.unproven_dropped, 2u);
  EXPECT_EQ(p.table.MappingTowards(kAlice, p.rb), p.alice_to_rb);
  // From now on plain datagrams from another port teach nothing here.
  EXPECT_EQ(p.table.Receive(p.rb, stranger, Punch("alice"), kT0).outcome, ERelay::AwaitsProof);
  // Once bob's path is known, her plain datagrams on her proven path go through, for peers of
  // the basic protocol.
  TPrivateSender to_alice{"bob", SecretOf(3)};
  r = p.table.Receive(p.ra, p.bob_to_ra, to_alice.Hello(), kT0);
  ASSERT_EQ(r.outcome, ERelay::Forwarded);
  EXPECT_EQ(r.released, std::vector<std::string>{first}) << "only her own, none of the stranger's";
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "alice Send Message : plain", kT0 + 1s).outcome,
            ERelay::Forwarded);
  // The stranger's punch waited in vain: dropped once kProofWait is over, counted for bob's port.
  p.table.ExpireHeld(kT0 + kProofWait);
  EXPECT_EQ(p.table.TakeUnproven(), (std::vector<std::pair<TConnId, std::size_t>>{{kBob, 1}}));

  // Her proven datagram replayed from elsewhere, once her path went quiet, is stale.
  r = p.table.Receive(p.rb, stranger, first, kT0 + 1s + kPathInUseWindow);
  EXPECT_EQ(r.outcome, ERelay::Unproven);
  EXPECT_EQ(p.table.MappingTowards(kAlice, p.rb), p.alice_to_rb);
  // A copy of a datagram from her known path is not proven there (that would cost a keyed hash
  // per forwarded datagram), so one replayed from elsewhere once the path is quiet takes it;
  // only an observer on her path has such a copy, it gets ciphertext, and her next datagram,
  // newer, takes the path back at once.
  const std::string second = to_bob.Hello();
  p.table.Receive(p.rb, p.alice_to_rb, second, kT0 + 2s + kPathInUseWindow);
  EXPECT_TRUE(p.table.Receive(p.rb, stranger, second, kT0 + 3s + 2 * kPathInUseWindow).learned);
  EXPECT_TRUE(p.table.Receive(p.rb, p.alice_to_rb, to_bob.Hello(), kT0 + 3s + 2 * kPathInUseWindow)
                  .learned);
  EXPECT_EQ(p.table.MappingTowards(kAlice, p.rb), p.alice_to_rb);

  // Her router moves her: her next proven datagram takes the path at once, in use or not.
  const TEndpoint moved{kAliceHome, 5002};
  r = p.table.Receive(p.rb, moved, to_bob.Hello(), kT0 + 4s + 2 * kPathInUseWindow);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(p.table.MappingTowards(kAlice, p.rb), moved);
  // Plain datagrams from her registered endpoint teach no path that is known...
  r = p.table.Receive(p.rb, endpoint, Punch("alice"), kT0 + 5s + 2 * kPathInUseWindow);
  EXPECT_EQ(r.outcome, ERelay::AwaitsProof);
  EXPECT_EQ(p.table.MappingTowards(kAlice, p.rb), moved);
  // ... while at the port of a peer of the basic protocol (carol, no secret), to which she
  // sends no proof, her plain punch teaches the path by the rules for all users: from a port of
  // its own (a router that gives each destination one), and her endpoint outranks it.
  const std::uint16_t rc = *OpenPort(p.table, kCarol, "carol", kBobHome);
  const TEndpoint towards_carol{kAliceHome, 5003};
  EXPECT_TRUE(
      p.table.Receive(rc, towards_carol, Punch("alice"), kT0 + 6s + 2 * kPathInUseWindow).learned);
  EXPECT_TRUE(
      p.table.Receive(rc, endpoint, Punch("alice"), kT0 + 6s + 2 * kPathInUseWindow).learned);
  // Her counters run per peer: a new channel's first datagram is fresh at its own port.
  const std::uint16_t rd = *OpenPort(p.table, 20, "dave", kBobHome);
  p.table.SetSecret(20, SecretOf(4));
  TPrivateSender to_dave{"alice", SecretOf(1)};
  EXPECT_TRUE(p.table.Receive(rd, moved, to_dave.Hello(), kT0 + 6s + 2 * kPathInUseWindow).learned);
}

// alice and bob answered the offer. Her plain datagrams at bob's port from a source her proof
// has not come from (a new port her router gives her, before or after her first proof there)
// wait for her proof from that same source and go on just before it, in order; from any other
// source, or too late, they never go, nor teach a path, nor get anything bob sends.
TEST(RelayTableTest, PlainDatagramsWaitForTheirSendersProofFromTheSameSource) {
  struct Case {
    const char* what;
    bool proven_before;  // her proof came to bob's port before, from another port
    bool proof_from_their_source;
    std::chrono::nanoseconds proof_after;
    bool they_go;
  };
  const std::vector<Case> cases = {
      {"first proof, from their source in time", false, true, kProofWait - 1ns, true},
      {"first proof, from their source too late", false, true, kProofWait, false},
      {"first proof, from another source: they were a stranger's", false, false, 1ms, false},
      {"a later proof, from their source in time", true, true, kProofWait - 1ns, true},
      {"a later proof, from their source too late", true, true, kProofWait, false},
      {"a later proof, from another source: they were a stranger's", true, false, 1ms, false},
  };
  const std::vector<std::string> plain = {Punch("alice"), "alice Send Message : typed early"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPair p;
    p.table.SetSecret(kAlice, SecretOf(1));
    p.table.SetSecret(kBob, SecretOf(3));
    TPrivateSender to_alice{"bob", SecretOf(3)};
    TPrivateSender to_bob{"alice", SecretOf(1)};
    ASSERT_TRUE(p.table.Receive(p.ra, p.bob_to_ra, to_alice.Hello(), kT0).learned);
    if (c.proven_before)
      ASSERT_TRUE(p.table.Receive(p.rb, p.alice_to_rb, to_bob.Hello(), kT0).learned);
    const TEndpoint source{kAliceHome, 5003};
    const TEndpoint other{kAliceHome, 5004};
    for (const std::string& d : plain) {
      const TRelayResult r = p.table.Receive(p.rb, source, d, kT0);
      EXPECT_EQ(r.outcome, ERelay::AwaitsProof);
      EXPECT_FALSE(r.learned);
      EXPECT_TRUE(r.released.empty()) << "bob's datagrams go to no unproven source";
    }
    const TEndpoint proof_from = c.proof_from_their_source ? source : other;
    const TRelayResult r = p.table.Receive(p.rb, proof_from, to_bob.Hello(), kT0 + c.proof_after);
    EXPECT_TRUE(r.learned);
    EXPECT_EQ(r.outcome, ERelay::Forwarded);
    EXPECT_EQ(p.table.MappingTowards(kAlice, p.rb), proof_from);
    EXPECT_EQ(r.proven_first, c.they_go ? plain : std::vector<std::string>{});
    // Dropped at the proof when they came from elsewhere, else when their wait ran out.
    EXPECT_EQ(r.unproven_dropped, c.proof_from_their_source ? 0u : plain.size());
    p.table.ExpireHeld(kT0 + c.proof_after);
    const auto expired = p.table.TakeUnproven();
    EXPECT_EQ(expired.empty(), c.they_go || !c.proof_from_their_source);
  }
}

// A stranger on alice's address named her at bob's port before bob answered, by the rules for
// all users then, and took that path. Once both answered, the path is not hers until her proof
// comes from it: what comes from it waits, and what bob sends her is held, not sent there.
TEST(RelayTableTest, APathTaughtBeforeBothAnsweredIsNotTheUsersUntilItsProofComes) {
  TPair p;
  const TEndpoint stranger{kAliceHome, 7777};
  ASSERT_TRUE(p.table.Receive(p.rb, stranger, Punch("alice"), kT0).learned);
  p.table.SetSecret(kAlice, SecretOf(1));
  p.table.SetSecret(kBob, SecretOf(3));
  TPrivateSender to_alice{"bob", SecretOf(3)};
  TPrivateSender to_bob{"alice", SecretOf(1)};
  EXPECT_EQ(p.table.Receive(p.rb, stranger, "alice Send Message : forged", kT0).outcome,
            ERelay::AwaitsProof);
  EXPECT_EQ(p.table.Receive(p.rb, stranger, "names nobody", kT0).outcome, ERelay::Unproven);
  const std::string bobs = to_alice.Hello();
  TRelayResult r = p.table.Receive(p.ra, p.bob_to_ra, bobs, kT0);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.outcome, ERelay::Held) << "not sent to the stranger's path";
  r = p.table.Receive(p.rb, p.alice_to_rb, to_bob.Hello(), kT0);
  EXPECT_EQ(r.outcome, ERelay::Forwarded);
  EXPECT_EQ(r.released, std::vector<std::string>{bobs});
  EXPECT_EQ(r.unproven_dropped, 1u);
}

}  // namespace
