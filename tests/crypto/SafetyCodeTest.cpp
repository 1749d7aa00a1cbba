#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cctype>
#include <string>

#include "KeyPair.h"
#include "SafetyCode.h"

namespace {

bool WellFormed(const std::string& code) {
  if (code.size() != kSafetyCodeGroups * (kSafetyCodeGroupDigits + 1) - 1) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool space = (i + 1) % (kSafetyCodeGroupDigits + 1) == 0;
    if (space ? code[i] != ' ' : !std::isdigit(static_cast<unsigned char>(code[i]))) return false;
  }
  return true;
}

TEST(SafetyCode, SameOnBothSidesDifferentForAnyOtherKey) {
  const TKeyPair a;
  const TKeyPair b;
  const TKeyPair c;
  const std::string code = SafetyCode(a.Public(), b.Public());
  EXPECT_TRUE(WellFormed(code)) << code;
  EXPECT_EQ(SafetyCode(b.Public(), a.Public()), code);
  // A relay that swapped either key in between shows a different code on that side.
  EXPECT_NE(SafetyCode(a.Public(), c.Public()), code);
  EXPECT_NE(SafetyCode(c.Public(), b.Public()), code);
  TPublicKey nudged = b.Public();
  nudged.back() ^= 1;
  EXPECT_NE(SafetyCode(a.Public(), nudged), code);
}

// Every digit of the code carries the hash: over many pairs each position takes all ten digits
// (a position stuck at a few values would make the code easier to match). With 300 codes a
// digit is missed at a position with probability 0.9^300, about 2e-14.
TEST(SafetyCode, EachPositionTakesEveryDigit) {
  constexpr int kCodes = 300;
  std::array<std::bitset<10>, kSafetyCodeGroups*(kSafetyCodeGroupDigits + 1)> seen;
  for (int i = 0; i < kCodes; ++i) {
    const std::string code = SafetyCode(TKeyPair().Public(), TKeyPair().Public());
    ASSERT_TRUE(WellFormed(code)) << code;
    for (std::size_t p = 0; p < code.size(); ++p)
      if (code[p] != ' ') seen[p].set(code[p] - '0');
  }
  for (std::size_t p = 0; p + 1 < seen.size(); ++p) {
    if ((p + 1) % (kSafetyCodeGroupDigits + 1) == 0) continue;  // the blank between groups
    EXPECT_TRUE(seen[p].all()) << "position " << p;
  }
}

}  // namespace
