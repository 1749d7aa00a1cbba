/*
 * Checks that a key pair is fresh, that its two halves belong together, and that its secret does
 * not outlive its owner. The public half is recomputed with libsodium instead of being taken on
 * trust. Moves are followed from one pair to the next, looking at both the receiver and the
 * emptied source.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "KeyPair.h"
#include "Remnants.h"

namespace {

static_assert(!std::is_copy_constructible_v<TKeyPair> && !std::is_copy_assignable_v<TKeyPair>);

bool AllZero(const TSecretKey& k) {
  return std::all_of(k.begin(), k.end(), [](unsigned char b) { return b == 0; });
}

// The public key is the secret key's: X25519 of the base point.
TPublicKey PublicOf(const TSecretKey& secret) {
  TPublicKey pub{};
  EXPECT_EQ(crypto_scalarmult_base(pub.data(), secret.data()), 0);
  return pub;
}

TEST(KeyPair, EachPairIsFreshAndItsPublicKeyIsItsSecretKeys) {
  const TKeyPair a;
  const TKeyPair b;
  EXPECT_NE(a.Public(), b.Public());
  EXPECT_NE(a.Secret(), b.Secret());
  EXPECT_FALSE(AllZero(a.Secret()));
  EXPECT_EQ(PublicOf(a.Secret()), a.Public());
  EXPECT_EQ(PublicOf(b.Secret()), b.Public());
}

TEST(KeyPair, SecretKeyWipedWhenThePairDies) {
  const auto [before, after] = SecretInStorageBeforeAndAfterDeath<TKeyPair>(
      [] { return TKeyPair(); }, [](const TKeyPair& p) { return p.Secret(); });
  // The control for the next check: unless the secret was found while the pair lived, not finding
  // it afterwards would prove nothing.
  ASSERT_TRUE(before);
  EXPECT_FALSE(after);
}

TEST(KeyPair, MoveCarriesThePairAndWipesTheSource) {
  TKeyPair source;
  // Both keys are copied out first, since the move leaves no secret in the source to compare with.
  const TPublicKey pub = source.Public();
  const TSecretKey secret = source.Secret();

  TKeyPair constructed(std::move(source));
  EXPECT_EQ(constructed.Public(), pub);
  EXPECT_EQ(constructed.Secret(), secret);
  EXPECT_TRUE(AllZero(source.Secret()));  // NOLINT(bugprone-use-after-move): checked on purpose

  TKeyPair assigned;
  assigned = std::move(constructed);
  EXPECT_EQ(assigned.Public(), pub);
  EXPECT_EQ(assigned.Secret(), secret);
  EXPECT_TRUE(AllZero(constructed.Secret()));  // NOLINT(bugprone-use-after-move)

  TKeyPair& same = assigned;
  // Wiping the source without noticing that it is also the target would destroy the only copy of
  // the secret.
  assigned = std::move(same);  // a pair moved onto itself keeps its keys
  EXPECT_EQ(assigned.Secret(), secret);
}

}  // namespace
