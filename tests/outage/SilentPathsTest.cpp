/*
 * Checks a tracker that names a peer once when nothing has come from its endpoint for
 * kSilentPathAfter. Listed replaces the set of peers, Heard restarts the silence of whoever is at
 * that endpoint, and Moved changes the endpoint. TakeDue marks what it returns as reported, so
 * asking changes the state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "SilentPaths.h"

namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;
using TTime = TSilentPaths::TTime;

constexpr TTime kStart = TTime() + 1h;
const TUdpEndpoint kBobAt{0x7f000002, 4000};
const TUdpEndpoint kBobElsewhere{0x7f000002, 4001};

TEST(SilentPaths, ASilentPeerIsReportedOnceUntilHeard) {
  TSilentPaths silent;
  silent.Listed({{"bob", kBobAt}}, kStart);
  EXPECT_TRUE(silent.TakeDue(kStart + kSilentPathAfter - 1ns).empty());
  EXPECT_EQ(silent.TakeDue(kStart + kSilentPathAfter), Ids{"bob"});
  EXPECT_TRUE(silent.TakeDue(kStart + 10 * kSilentPathAfter).empty()) << "once";
  // Heard, then silent again: reported again, a whole bound later.
  const TTime heard = kStart + 10 * kSilentPathAfter;
  silent.Heard(kBobAt, heard);
  EXPECT_TRUE(silent.TakeDue(heard + kSilentPathAfter - 1ns).empty());
  EXPECT_EQ(silent.TakeDue(heard + kSilentPathAfter), Ids{"bob"});
  // A datagram from elsewhere is not bob's.
  silent.Heard(kBobElsewhere, heard + 2 * kSilentPathAfter);
  // Had the datagram from port 4001 counted, bob would be due again exactly now, at 2 + 1 bounds
  // after heard.
  EXPECT_TRUE(silent.TakeDue(heard + 3 * kSilentPathAfter).empty());
}

TEST(SilentPaths, ASetKeepsTheSilenceOfTheSamePathAndStartsANewOneAfresh) {
  TSilentPaths silent;
  silent.Listed({{"bob", kBobAt}, {"dan", {0x7f000003, 5000}}}, kStart);
  // Listed again where it was: the silence goes on; listed elsewhere: it starts now.
  silent.Listed({{"bob", kBobAt}}, kStart + 10s);
  // dan would be due at this same instant, but the second set dropped him. Had that set restarted
  // bob's silence, he would be due 10s later.
  EXPECT_EQ(silent.TakeDue(kStart + kSilentPathAfter), Ids{"bob"});
  silent.Listed({{"bob", kBobElsewhere}}, kStart + kSilentPathAfter);
  EXPECT_TRUE(silent.TakeDue(kStart + 2 * kSilentPathAfter - 1ns).empty());
  EXPECT_EQ(silent.TakeDue(kStart + 2 * kSilentPathAfter), Ids{"bob"});
  // No longer listed: never reported.
  silent.Listed({}, kStart + 2 * kSilentPathAfter);
  silent.Heard(kBobElsewhere, kStart + 2 * kSilentPathAfter);
  EXPECT_TRUE(silent.TakeDue(kStart + 10 * kSilentPathAfter).empty());
}

TEST(SilentPaths, APeerThatMovedIsHeardWhereItIsNow) {
  TSilentPaths silent;
  silent.Listed({{"bob", kBobAt}}, kStart);
  silent.Moved(kBobAt, kBobElsewhere, kStart + 20s);
  silent.Heard(kBobElsewhere, kStart + 30s);
  // Unless Moved carries bob to the new endpoint, Heard there matches nobody and his earlier
  // silence falls due by now.
  EXPECT_TRUE(silent.TakeDue(kStart + 30s + kSilentPathAfter - 1ns).empty());
  EXPECT_EQ(silent.TakeDue(kStart + 30s + kSilentPathAfter), Ids{"bob"});
}

}  // namespace
