/*
 * Checks the keys two peers derive, each from its own key pair and the other's public key.
 * DeriveSessionKeys returns an empty optional for a peer key it refuses, so results are asserted
 * before Tx or Rx is read. The last test covers lifetime instead: what destruction and a move
 * leave behind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "KeyPair.h"
#include "Remnants.h"
#include "SessionKeys.h"

namespace {

// A copy would leave a second set of key bytes in memory; keys change hands by the move, which
// zeroes its source.
static_assert(!std::is_copy_constructible_v<TSessionKeys>);

// Several pairs, so that each side of the comparison of public keys is met more than once.
TEST(SessionKeys, BothSidesDeriveEachOthersKeysFromThePublicKeysAlone) {
  for (int i = 0; i < 16; ++i) {
    const TKeyPair a;
    const TKeyPair b;
    const std::optional<TSessionKeys> at_a = DeriveSessionKeys(a, b.Public());
    const std::optional<TSessionKeys> at_b = DeriveSessionKeys(b, a.Public());
    ASSERT_TRUE(at_a && at_b);
    EXPECT_EQ(at_a->Tx(), at_b->Rx()) << i;
    EXPECT_EQ(at_a->Rx(), at_b->Tx()) << i;
    EXPECT_NE(at_a->Tx(), at_a->Rx()) << i;  // one key per direction
  }
}

TEST(SessionKeys, AThirdPartyGetsOtherKeys) {
  const TKeyPair a;
  const TKeyPair b;
  const TKeyPair c;
  const std::optional<TSessionKeys> b_with_a = DeriveSessionKeys(b, a.Public());
  const std::optional<TSessionKeys> c_with_a = DeriveSessionKeys(c, a.Public());
  ASSERT_TRUE(b_with_a && c_with_a);
  EXPECT_NE(b_with_a->Rx(), c_with_a->Rx());
  EXPECT_NE(b_with_a->Tx(), c_with_a->Tx());
}

TEST(SessionKeys, RefusedForOurOwnKeyOrAKeyOfLowOrder) {
  const TKeyPair own;
  const TPublicKey zero{};
  // First byte 1, the rest zero: u = 1 in little-endian.
  const TPublicKey one{1};
  // The point of order 8 whose u-coordinate libsodium lists among those it refuses.
  const TPublicKey order8 = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                             0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                             0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  const struct {
    const char* name;
    TPublicKey peer;
  } cases[] = {{"own public key", own.Public()}, {"zero", zero}, {"one", one}, {"order 8", order8}};
  // Our own public key is an ordinary point, so a check for low order alone would let it through.
  for (const auto& c : cases) EXPECT_FALSE(DeriveSessionKeys(own, c.peer)) << c.name;
}

TEST(SessionKeys, WipedWhenTheyDieAndWhenMovedFrom) {
  TSessionKey rx;
  TSessionKey tx;
  rx.fill(0x5a);
  tx.fill(0xa5);
  // Rx and Tx have different fill bytes, so the search for Tx's run of 0xa5 cannot match Rx.
  const auto [before, after] = SecretInStorageBeforeAndAfterDeath<TSessionKeys>(
      [&] { return TSessionKeys(rx, tx); }, [](const TSessionKeys& k) { return k.Tx(); });
  // Had the live object not shown the bytes, their absence afterwards would prove nothing.
  ASSERT_TRUE(before);
  EXPECT_FALSE(after);

  TSessionKeys source(rx, tx);
  const TSessionKeys moved(std::move(source));
  EXPECT_EQ(moved.Rx(), rx);
  EXPECT_EQ(moved.Tx(), tx);
  EXPECT_EQ(source.Rx(), TSessionKey{});  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_EQ(source.Tx(), TSessionKey{});
}

}  // namespace
