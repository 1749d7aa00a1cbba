#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "KeepalivePlan.h"

namespace {

using namespace std::chrono_literals;
using TTime = TKeepalivePlan::TTime;
using Endpoints = std::vector<TUdpEndpoint>;

const TUdpEndpoint A{0x7f000002, 40001};
const TUdpEndpoint B{0x7f000002, 40002};
const TTime t0 = TTime() + 1000s;

TEST(KeepalivePlan, APeerIsDueExactlyOnePeriodAfterTheLastSend) {
  const struct {
    std::chrono::nanoseconds quiet;
    bool due;
  } cases[] = {{0s, false},
               {kKeepalivePeriod - 1ns, false},
               {kKeepalivePeriod, true},
               {10 * kKeepalivePeriod, true}};
  for (const auto& c : cases) {
    TKeepalivePlan plan;
    EXPECT_TRUE(plan.ListPeer(A, t0));
    plan.NoteRegistration(t0);
    const auto round = plan.TakeDue(t0 + c.quiet);
    EXPECT_EQ(round.peers, c.due ? Endpoints{A} : Endpoints{}) << c.quiet.count();
    EXPECT_EQ(round.registration, c.due) << c.quiet.count();
  }
}

TEST(KeepalivePlan, WhatIsDueCountsAsSentThen) {
  TKeepalivePlan plan;
  EXPECT_TRUE(plan.ListPeer(A, t0));
  EXPECT_TRUE(plan.ListPeer(B, t0 + 5s));
  plan.NoteRegistration(t0);
  auto round = plan.TakeDue(t0 + 15s);
  EXPECT_EQ(round.peers, Endpoints{A});
  EXPECT_TRUE(round.registration);
  round = plan.TakeDue(t0 + 20s);  // B's turn; A and the registration were refreshed at 15 s
  EXPECT_EQ(round.peers, Endpoints{B});
  EXPECT_FALSE(round.registration);
  round = plan.TakeDue(t0 + 30s);
  EXPECT_EQ(round.peers, Endpoints{A});
  EXPECT_TRUE(round.registration);
}

TEST(KeepalivePlan, ChatSendsCountOnlyForListedEndpoints) {
  TKeepalivePlan plan;
  EXPECT_TRUE(plan.ListPeer(A, t0));
  EXPECT_TRUE(plan.ListPeer(B, t0));
  plan.NoteSent(A, t0 + 10s);
  plan.NoteSent(TUdpEndpoint{0x0a000001, 9}, t0 + 10s);  // not listed: nothing kept for it
  EXPECT_EQ(plan.PeerCount(), 2u);
  EXPECT_EQ(plan.TakeDue(t0 + 15s).peers, Endpoints{B});
  EXPECT_EQ(plan.TakeDue(t0 + 25s).peers, Endpoints{A});
}

TEST(KeepalivePlan, AnEndpointListedTwiceGetsOnePunchAndOneKeepaliveInListingOrder) {
  TKeepalivePlan plan;
  EXPECT_TRUE(plan.ListPeer(B, t0));
  EXPECT_TRUE(plan.ListPeer(A, t0));
  EXPECT_FALSE(plan.ListPeer(B, t0)) << "punched twice";
  EXPECT_EQ(plan.PeerCount(), 2u);
  EXPECT_EQ(plan.TakeDue(t0 + 15s).peers, (Endpoints{B, A}));
}

TEST(KeepalivePlan, ANewSetReplacesThePeersAndADisconnectForgetsAll) {
  TKeepalivePlan plan;
  EXPECT_TRUE(plan.ListPeer(A, t0));
  plan.NoteRegistration(t0);
  plan.ClearPeers();
  EXPECT_TRUE(plan.ListPeer(B, t0 + 1s));
  auto round = plan.TakeDue(t0 + 16s);
  EXPECT_EQ(round.peers, Endpoints{B});
  EXPECT_TRUE(round.registration);

  plan.Clear();
  round = plan.TakeDue(t0 + 60s);
  EXPECT_TRUE(round.peers.empty());
  EXPECT_FALSE(round.registration);  // nothing registered on this connection yet
}

TEST(KeepalivePlan, ANewerSetPunchesAgainOnlyWhatChangedOrWasQuietForAPeriod) {
  const struct {
    const char* what;
    TUdpEndpoint listed;             // where the newer set lists the peer
    std::chrono::nanoseconds after;  // after A's punch at t0
    std::optional<TTime> chat_at;    // a message sent to A then
    bool set_between;                // a set without A came in between
    bool punched;
  } cases[] = {
      {"same endpoint at once", A, 0s, {}, false, false},
      {"same endpoint just within the period", A, kKeepalivePeriod - 1ns, {}, false, false},
      {"same endpoint a period later", A, kKeepalivePeriod, {}, false, true},
      {"a changed endpoint at once", B, 0s, {}, false, true},
      {"back after a set without it", A, 1s, {}, true, true},
      {"a message sent 5 s before", A, kKeepalivePeriod + 1s, t0 + 11s, false, false},
  };
  for (const auto& c : cases) {
    TKeepalivePlan plan;
    EXPECT_TRUE(plan.ListPeer(A, t0));
    if (c.chat_at) plan.NoteSent(A, *c.chat_at);
    plan.ClearPeers();
    if (c.set_between) plan.ClearPeers();
    EXPECT_EQ(plan.ListPeer(c.listed, t0 + c.after), c.punched) << c.what;
  }
  // After a disconnect the next set is the first: everyone is punched again.
  TKeepalivePlan plan;
  EXPECT_TRUE(plan.ListPeer(A, t0));
  plan.Clear();
  EXPECT_TRUE(plan.ListPeer(A, t0 + 1s));
}

TEST(KeepalivePlan, PunchesAndKeepalivesStayWithinTheBudgetAndTheRestWaits) {
  TKeepalivePlan plan;
  const auto at = [](std::size_t i) {
    return TUdpEndpoint{0x0a000000u + static_cast<std::uint32_t>(i / 60000),
                        static_cast<std::uint16_t>(1 + i % 60000)};
  };
  plan.NoteRegistration(t0 - kKeepalivePeriod);  // due at once
  ASSERT_TRUE(plan.TakeDue(t0).registration);
  for (std::size_t i = 0; i + 1 < kPunchBudget; ++i) ASSERT_TRUE(plan.ListPeer(at(i), t0)) << i;
  // The budget is spent: the next endpoints' punches wait.
  EXPECT_FALSE(plan.ListPeer(at(kPunchBudget - 1), t0));
  EXPECT_FALSE(plan.ListPeer(at(kPunchBudget), t0));
  const auto nothing = plan.TakeDue(t0 + kKeepalivePeriod - 1ns);
  EXPECT_TRUE(nothing.punches.empty() && nothing.peers.empty() && !nothing.registration);

  // A period on, the budget is whole again: the registration, the waiting punches, then as
  // many keepalives as it leaves room for; the others wait for the next room.
  const auto round = plan.TakeDue(t0 + kKeepalivePeriod);
  EXPECT_TRUE(round.registration);
  EXPECT_EQ(round.punches, (Endpoints{at(kPunchBudget - 1), at(kPunchBudget)}));
  ASSERT_EQ(round.peers.size(), kPunchBudget - 3);
  EXPECT_EQ(round.peers.back(), at(kPunchBudget - 4));
  EXPECT_TRUE(plan.TakeDue(t0 + kKeepalivePeriod + 1s).peers.empty());
  EXPECT_EQ(plan.TakeDue(t0 + 2 * kKeepalivePeriod).peers.size(), kPunchBudget - 1);
}

TEST(KeepalivePlan, AServerListingEverNewEndpointsGetsNoMoreThanTheBudget) {
  // Sets every 10 ms, each naming 1,000 endpoints never named before, and a round every second,
  // for 30 s: within any period at most the budget goes out.
  TKeepalivePlan plan;
  std::vector<TTime> sends;
  std::uint32_t next = 0;
  for (auto now = t0; now < t0 + 30s; now += 10ms) {
    plan.ClearPeers();
    for (int i = 0; i < 1000; ++i, ++next)
      if (plan.ListPeer({0x0a000000u + (next >> 16), static_cast<std::uint16_t>(next)}, now))
        sends.push_back(now);
    if ((now - t0) % 1s == 0s) {
      const auto round = plan.TakeDue(now);
      sends.insert(sends.end(), round.punches.size() + round.peers.size(), now);
    }
  }
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const auto end = std::lower_bound(sends.begin(), sends.end(), sends[i] + kKeepalivePeriod);
    ASSERT_LE(static_cast<std::size_t>(end - sends.begin()) - i, kPunchBudget) << i;
  }
  EXPECT_EQ(sends.size(), 2 * kPunchBudget);  // one full budget in each of the two periods
}

// A hello that goes with a punch takes its share of the one budget: at the bound it is left
// out, and the punches that follow wait as before.
TEST(KeepalivePlan, ExtrasShareTheBudget) {
  TKeepalivePlan plan(3);
  EXPECT_TRUE(plan.ListPeer(A, t0));
  EXPECT_TRUE(plan.TakeExtra(t0));
  EXPECT_TRUE(plan.TakeExtra(t0));
  EXPECT_FALSE(plan.TakeExtra(t0)) << "beyond the budget";
  EXPECT_FALSE(plan.ListPeer(B, t0)) << "its punch waits";
  EXPECT_EQ(plan.TakeDue(t0 + kKeepalivePeriod - 1ns).punches, Endpoints{});
  EXPECT_EQ(plan.TakeDue(t0 + kKeepalivePeriod).punches, Endpoints{B});
}

TEST(KeepalivePlan, AMovedPeerIsKeptAliveAtItsNewEndpointOnTheOldBeat) {
  const TUdpEndpoint moved{0x7f000003, 50000};
  TKeepalivePlan plan;
  EXPECT_TRUE(plan.ListPeer(A, t0));
  EXPECT_TRUE(plan.ListPeer(B, t0));
  plan.MovePeer(A, moved);
  plan.MovePeer(B, moved);            // taken already: B stays where it is
  plan.MovePeer({0x7f000004, 1}, B);  // not listed: nothing moves
  EXPECT_EQ(plan.TakeDue(t0 + kKeepalivePeriod - 1ns).peers, Endpoints{});
  EXPECT_EQ(plan.TakeDue(t0 + kKeepalivePeriod).peers, (Endpoints{moved, B}));
  EXPECT_EQ(plan.PeerCount(), 2u);
}

}  // namespace
