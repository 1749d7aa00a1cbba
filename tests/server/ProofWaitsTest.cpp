// What waits at relay ports for a user's proof is bounded per pair and in all, and the bytes
// come free again when their wait ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ProofWaits.h"

namespace {

using namespace std::chrono_literals;

TEST(ProofWaitsTest, BoundedPerPairAndInAllUntilTheWaitEnds) {
  TProofWaits waits;
  const auto t0 = TProofWaits::TTime() + 1h;
  const TEndpoint from{0x7f000001, 5000};
  const std::string data(8192, 'x');
  const std::size_t cost = data.size() + kHeldOverhead;

  for (std::size_t i = 0; i < kProofWaitPerPair; ++i)
    ASSERT_TRUE(waits.Wait(1, 40000, from, "punch", t0)) << i;
  EXPECT_FALSE(waits.Wait(1, 40000, from, "punch", t0)) << "one more than the pair may keep";

  // Large datagrams over many pairs fill the store up to its bound, and not a byte beyond.
  std::size_t kept = 0;
  TConnId user = 2;
  for (bool more = true; more; ++user)
    for (std::size_t i = 0; i < kProofWaitPerPair && more; ++i)
      if (waits.Wait(user, 40001, from, data, t0))
        ++kept;
      else
        more = false;
  EXPECT_LE(waits.Bytes(), kMaxProofWaitBytes);
  EXPECT_GT(waits.Bytes() + cost, kMaxProofWaitBytes) << "refused while there was room";
  EXPECT_EQ(kept, (kMaxProofWaitBytes - kProofWaitPerPair * (5 + kHeldOverhead)) / cost);

  EXPECT_FALSE(waits.Wait(9999, 40002, from, data, t0 + kProofWait - 1ms));
  EXPECT_TRUE(waits.Wait(9999, 40002, from, data, t0 + kProofWait)) << "the waits ended";
  EXPECT_EQ(waits.Bytes(), cost);
}

}  // namespace
