/*
 * Checks that a bounded set of sender endpoints drops its oldest entry when full, and that adding
 * an entry again renews its age.
 */
#include <gtest/gtest.h>

#include "KnownSenders.h"

namespace {

// The low 16 bits of i become the port and the rest moves the address, so 65536 gives 0x7f000001
// with port 0 and indexes don't collide.
TUdpEndpoint E(std::size_t i) {
  return {0x7f000000u + static_cast<std::uint32_t>(i >> 16), static_cast<std::uint16_t>(i)};
}

TEST(KnownSenders, TheOldestIsForgottenFirstAtTheBound) {
  TKnownSenders known;
  for (std::size_t i = 0; i < kMaxKnownSenders; ++i) known.Add(E(i));
  EXPECT_EQ(known.Size(), kMaxKnownSenders);
  EXPECT_TRUE(known.Contains(E(0)));
  EXPECT_TRUE(known.Contains(E(kMaxKnownSenders - 1)));

  known.Add(E(kMaxKnownSenders));
  EXPECT_EQ(known.Size(), kMaxKnownSenders);
  EXPECT_FALSE(known.Contains(E(0)));
  EXPECT_TRUE(known.Contains(E(1)));
  EXPECT_TRUE(known.Contains(E(kMaxKnownSenders)));
}

TEST(KnownSenders, ListedAgainCountsAsNewest) {
  TKnownSenders known(3);
  // After 0, 1, 2, 0 the oldest is 1, so 3 pushes out 1.
  for (std::size_t i : {0, 1, 2, 0, 3}) known.Add(E(i));  // 0 listed again before 3 came
  EXPECT_EQ(known.Size(), 3u);
  EXPECT_TRUE(known.Contains(E(0)));
  EXPECT_FALSE(known.Contains(E(1)));
  EXPECT_TRUE(known.Contains(E(2)));
  EXPECT_TRUE(known.Contains(E(3)));
  EXPECT_FALSE(known.Contains(TUdpEndpoint{E(2).Address, 7}));  // the port counts too
}

}  // namespace
