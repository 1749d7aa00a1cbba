// The relay's bookkeeping: ports, mappings learned only from a user's exact punch from its login
// address, forwarding only between users who punched each other, the per-sender budget at its
// bound, and what a leave forgets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "RelayTable.h"

namespace {

using namespace std::chrono_literals;
using TBind = TRelayTable::EBind;

std::uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

const std::uint32_t kAliceHome = Ip("198.51.100.1");
const std::uint32_t kBobHome = Ip("203.0.113.9");
const TRelayTable::TClock::time_point kT0{};

constexpr TConnId kAlice = 16, kBob = 17, kCarol = 18;
constexpr std::uint16_t kFirst = 40000, kLast = 40009;

auto BindAll() {
  return [](std::uint16_t) { return TBind::Bound; };
}

std::string Punch(const std::string& id) {
  return id + " : Noop Message";
}

// alice and bob with relay ports 40000 and 40001; nobody has punched yet.
struct TPair {
  TRelayTable table{kFirst, kLast};
  std::uint16_t ra = *table.Open(kAlice, "alice", kAliceHome, kT0, BindAll());
  std::uint16_t rb = *table.Open(kBob, "bob", kBobHome, kT0, BindAll());
  // Where each one's router maps its endpoint towards the other's relay port.
  TEndpoint alice_to_rb{kAliceHome, 5001};
  TEndpoint bob_to_ra{kBobHome, 6001};

  // Both punch, alice first: her punch finds bob's mapping unknown, his is forwarded.
  void PunchBoth() {
    ASSERT_EQ(table.Receive(rb, alice_to_rb, Punch("alice"), kT0).outcome, ERelay::PeerNotPunched);
    ASSERT_EQ(table.Receive(ra, bob_to_ra, Punch("bob"), kT0).outcome, ERelay::Forwarded);
  }
};

TEST(RelayTableTest, PortsAreGivenInTurnSkippingTakenOnesAndNotReusedAtOnce) {
  TRelayTable table(kFirst, kFirst + 3);
  std::set<std::uint16_t> taken_elsewhere = {kFirst + 1};
  std::vector<std::uint16_t> tried;
  const auto bind = [&](std::uint16_t p) {
    tried.push_back(p);
    return taken_elsewhere.contains(p) ? TBind::PortTaken : TBind::Bound;
  };
  EXPECT_EQ(table.Open(kAlice, "alice", kAliceHome, kT0, bind), kFirst);
  EXPECT_EQ(table.Open(kBob, "bob", kBobHome, kT0, bind), kFirst + 2);
  EXPECT_EQ(table.Open(kBob, "bob", kBobHome, kT0, bind), kFirst + 2) << "one port per user";
  EXPECT_EQ(table.Close(kAlice), kFirst);
  EXPECT_EQ(table.Open(kCarol, "carol", kAliceHome, kT0, bind), kFirst + 3)
      << "a port given back comes last";
  EXPECT_EQ(table.Open(kAlice, "alice", kAliceHome, kT0, bind), kFirst);
  EXPECT_EQ(tried,
            (std::vector<std::uint16_t>{kFirst, kFirst + 1, kFirst + 2, kFirst + 3, kFirst}));

  tried.clear();
  EXPECT_EQ(table.Open(20, "dave", kBobHome, kT0, bind), std::nullopt) << "range exhausted";
  EXPECT_EQ(tried, std::vector<std::uint16_t>{kFirst + 1});
  taken_elsewhere.clear();
  EXPECT_EQ(table.Open(20, "dave", kBobHome, kT0, bind), kFirst + 1) << "tried again later";

  TRelayTable starved(kFirst, kLast);
  int tries = 0;
  EXPECT_EQ(starved.Open(kAlice, "alice", kAliceHome, kT0,
                         [&](std::uint16_t) {
                           ++tries;
                           return TBind::GiveUp;
                         }),
            std::nullopt);
  EXPECT_EQ(tries, 1) << "out of descriptors: no other port is tried";
  EXPECT_EQ(starved.PortOf(kAlice), std::nullopt);
}

TEST(RelayTableTest, OnlyAUsersExactPunchFromItsLoginAddressTeachesAMapping) {
  struct Case {
    const char* what;
    std::string data;
    TEndpoint from;
  };
  const std::vector<Case> refused = {
      {"other address", Punch("bob"), {kAliceHome, 6001}},
      {"id in other case", Punch("Bob"), {kBobHome, 6001}},
      {"trailing blank", Punch("bob") + " ", {kBobHome, 6001}},
      {"no suffix", "bob", {kBobHome, 6001}},
      {"suffix alone", " : Noop Message", {kBobHome, 6001}},
      {"other text", "bob Send Message : hi", {kBobHome, 6001}},
      {"id without a relay port", Punch("carol"), {kBobHome, 6001}},
      {"owner's own punch", Punch("alice"), {kAliceHome, 5002}},
      {"empty", "", {kBobHome, 6001}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    TPair p;
    ASSERT_EQ(p.table.Receive(p.rb, p.alice_to_rb, Punch("alice"), kT0).outcome,
              ERelay::PeerNotPunched);
    const TRelayResult r = p.table.Receive(p.ra, c.from, c.data, kT0);
    EXPECT_EQ(r.outcome, ERelay::Stranger);
    EXPECT_FALSE(r.learned);
    // Had it been learned, a message from there would now be forwarded to alice.
    EXPECT_EQ(p.table.Receive(p.ra, c.from, "x", kT0).outcome, ERelay::Stranger);
  }

  TPair p;
  const TRelayResult r = p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0);
  EXPECT_TRUE(r.learned);
  EXPECT_EQ(r.owner, kAlice);
  EXPECT_EQ(r.sender, kBob);
  EXPECT_FALSE(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0).learned) << "known";
}

TEST(RelayTableTest, ForwardsOnlyOnceBothHavePunchedFromTheSendersPortToTheOwnersMapping) {
  TPair p;
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "hi", kT0).outcome, ERelay::Stranger);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, Punch("alice"), kT0).outcome,
            ERelay::PeerNotPunched);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "hi", kT0).outcome, ERelay::PeerNotPunched);

  TRelayResult r = p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0);
  EXPECT_EQ(r.outcome, ERelay::Forwarded) << "his punch reaches alice like any datagram";
  EXPECT_EQ(r.from_port, p.rb);
  EXPECT_EQ(r.to, p.alice_to_rb);

  r = p.table.Receive(p.rb, p.alice_to_rb, "alice Send Message : hi", kT0);
  EXPECT_EQ(r.outcome, ERelay::Forwarded);
  EXPECT_EQ(r.sender, kAlice);
  EXPECT_EQ(r.owner, kBob);
  EXPECT_EQ(r.from_port, p.ra);
  EXPECT_EQ(r.to, p.bob_to_ra);

  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "", kT0).outcome, ERelay::Keepalive);
  EXPECT_EQ(p.table.Receive(p.rb, {kAliceHome, 5009}, "hi", kT0).outcome, ERelay::Stranger)
      << "same address, other port";
  EXPECT_EQ(p.table.Receive(p.ra, p.alice_to_rb, "hi", kT0).outcome, ERelay::Stranger)
      << "her mapping towards bob's port is not one towards her own";

  // Her router gives her a new mapping: her next punch moves it, the old one is a stranger.
  const TEndpoint moved{kAliceHome, 5100};
  EXPECT_TRUE(p.table.Receive(p.rb, moved, Punch("alice"), kT0).learned);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "hi", kT0).outcome, ERelay::Stranger);
  r = p.table.Receive(p.ra, p.bob_to_ra, "to the new one", kT0);
  EXPECT_EQ(r.outcome, ERelay::Forwarded);
  EXPECT_EQ(r.to, moved);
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
    const std::string data(c.size, 'x');
    const auto send = [&](auto at) { return p.table.Receive(p.rb, p.alice_to_rb, data, at); };
    for (std::int64_t i = 0; i < c.passes_at_once; ++i)
      ASSERT_EQ(send(kT0).outcome, ERelay::Forwarded) << i;
    TRelayResult r = send(kT0);
    EXPECT_EQ(r.outcome, ERelay::OverRate);
    EXPECT_TRUE(r.started_dropping);
    r = send(kT0 + c.per_datagram - 1ns);
    EXPECT_EQ(r.outcome, ERelay::OverRate);
    EXPECT_FALSE(r.started_dropping) << "logged once per spell";
    EXPECT_EQ(send(kT0 + c.per_datagram).outcome, ERelay::Forwarded);
    EXPECT_EQ(send(kT0 + c.per_datagram).outcome, ERelay::OverRate);
    EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, data, kT0).outcome, ERelay::Forwarded)
        << "the budget is the sender's own";
    // Long idle refills no more than the burst.
    const auto later = kT0 + 1h;
    for (std::int64_t i = 0; i < c.passes_at_once; ++i)
      ASSERT_EQ(send(later).outcome, ERelay::Forwarded) << i;
    EXPECT_EQ(send(later).outcome, ERelay::OverRate);
  }
}

TEST(RelayTableTest, CloseForgetsThePortItsMappingsAndTheMappingsTowardsIt) {
  TPair p;
  p.PunchBoth();
  ASSERT_EQ(p.table.Open(kCarol, "carol", kBobHome, kT0, BindAll()), kFirst + 2);
  const TEndpoint carol_to_ra{kBobHome, 7001};
  ASSERT_TRUE(p.table.Receive(p.ra, carol_to_ra, Punch("carol"), kT0).learned);

  EXPECT_EQ(p.table.Close(kBob), p.rb);
  EXPECT_EQ(p.table.Close(kBob), std::nullopt);
  EXPECT_EQ(p.table.PortOf(kBob), std::nullopt);
  EXPECT_EQ(p.table.Receive(p.rb, p.alice_to_rb, "hi", kT0).outcome, ERelay::NoSuchPort);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, "hi", kT0).outcome, ERelay::Stranger);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0).outcome, ERelay::Stranger)
      << "his id left with him";
  EXPECT_EQ(p.table.Receive(p.ra, carol_to_ra, "hi", kT0).outcome, ERelay::PeerNotPunched)
      << "carol's mapping stays";

  // bob logs in again: a new port, and both must punch again.
  const auto rb2 = p.table.Open(30, "bob", kBobHome, kT0, BindAll());
  ASSERT_TRUE(rb2);
  EXPECT_NE(*rb2, p.rb);
  EXPECT_EQ(p.table.Receive(*rb2, p.alice_to_rb, "hi", kT0).outcome, ERelay::Stranger);
  EXPECT_EQ(p.table.Receive(p.ra, p.bob_to_ra, Punch("bob"), kT0).outcome, ERelay::PeerNotPunched);
}

TEST(RelayTableTest, SetListsTheUsersWithAPortAtTheGivenAddressInTheGivenOrder) {
  TRelayTable table(kFirst, kFirst);
  ASSERT_EQ(table.Open(kBob, "bob", kBobHome, kT0, BindAll()), kFirst);
  ASSERT_EQ(table.Open(kAlice, "alice", kAliceHome, kT0, BindAll()), std::nullopt);
  const std::vector<TListedUser> listed = {{kAlice, "alice", kAliceHome, {kAliceHome, 22015}},
                                           {kBob, "bob", kBobHome, {kBobHome, 22016}}};
  EXPECT_EQ(table.SetText(listed, Ip("192.0.2.5")), "bob\r\n192.0.2.5\r\n40000\r\n");
  EXPECT_EQ(table.SetText({}, Ip("192.0.2.5")), "");
}

}  // namespace
