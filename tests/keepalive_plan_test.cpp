#include <gtest/gtest.h>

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
    plan.AddPeer(A, t0);
    plan.NoteRegistration(t0);
    const auto round = plan.TakeDue(t0 + c.quiet);
    EXPECT_EQ(round.peers, c.due ? Endpoints{A} : Endpoints{}) << c.quiet.count();
    EXPECT_EQ(round.registration, c.due) << c.quiet.count();
  }
}

TEST(KeepalivePlan, WhatIsDueCountsAsSentThen) {
  TKeepalivePlan plan;
  plan.AddPeer(A, t0);
  plan.AddPeer(B, t0 + 5s);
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
  plan.AddPeer(A, t0);
  plan.AddPeer(B, t0);
  plan.NoteSent(A, t0 + 10s);
  plan.NoteSent(TUdpEndpoint{0x0a000001, 9}, t0 + 10s);  // not listed: nothing kept for it
  EXPECT_EQ(plan.PeerCount(), 2u);
  EXPECT_EQ(plan.TakeDue(t0 + 15s).peers, Endpoints{B});
  EXPECT_EQ(plan.TakeDue(t0 + 25s).peers, Endpoints{A});
}

TEST(KeepalivePlan, AnEndpointListedTwiceGetsOneKeepaliveInListingOrder) {
  TKeepalivePlan plan;
  plan.AddPeer(B, t0);
  plan.AddPeer(A, t0);
  plan.AddPeer(B, t0);
  EXPECT_EQ(plan.PeerCount(), 2u);
  EXPECT_EQ(plan.TakeDue(t0 + 15s).peers, (Endpoints{B, A}));
}

TEST(KeepalivePlan, ANewSetReplacesThePeersAndADisconnectForgetsAll) {
  TKeepalivePlan plan;
  plan.AddPeer(A, t0);
  plan.NoteRegistration(t0);
  plan.ClearPeers();
  plan.AddPeer(B, t0);
  auto round = plan.TakeDue(t0 + 15s);
  EXPECT_EQ(round.peers, Endpoints{B});
  EXPECT_TRUE(round.registration);

  plan.Clear();
  round = plan.TakeDue(t0 + 60s);
  EXPECT_TRUE(round.peers.empty());
  EXPECT_FALSE(round.registration);  // nothing registered on this connection yet
}

}  // namespace
