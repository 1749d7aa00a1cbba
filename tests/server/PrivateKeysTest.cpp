// Private chat's bookkeeping at the server: which answers are taken, and the keys frame that
// follows a set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrivateFrames.h"
#include "PrivateKeys.h"

namespace {

// A key and an identity of one fill byte: this bookkeeping passes keys on as they come.
TSignedKey KeyOf(std::size_t n) {
  TSignedKey key;
  key.key.fill(static_cast<unsigned char>(n));
  key.identity.fill(static_cast<unsigned char>(n));
  for (std::size_t i = 0; i < sizeof n; ++i)
    key.key[i] = key.identity[i] = static_cast<unsigned char>(n >> (8 * i));
  return key;
}

std::string SetText(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += id + "\r\n127.0.0.1\r\n40000\r\n";
  return out;
}

std::vector<TPeerKey> KeysIn(const std::string& payload) {
  const TKeysRead read = ReadPrivateKeys(payload);
  EXPECT_EQ(read.status, EPrivateFrame::Read);
  return read.keys;
}

TEST(PrivateKeysTest, OnlyTheFirstValidAnswerOfAnOfferedConnectionIsRecorded) {
  TPrivateKeys keys;
  EXPECT_EQ(keys.Answer(1, PrivateKeyPayload(KeyOf(1))), TPrivateKeys::EAnswer::NotOffered);
  keys.Offer(1, "alice", TRelaySecret{});
  std::string other_version = PrivateKeyPayload(KeyOf(1));
  other_version[0] = static_cast<char>(kPrivateVersion + 1);
  const std::string valid = PrivateKeyPayload(KeyOf(1));
  for (const std::string& broken : {std::string(), valid.substr(1), valid + "x", other_version}) {
    EXPECT_EQ(keys.Answer(1, broken), TPrivateKeys::EAnswer::Broken) << broken.size();
    EXPECT_FALSE(keys.Answered(1));
  }
  const auto before = keys.Generation();
  EXPECT_EQ(keys.Answer(1, valid), TPrivateKeys::EAnswer::Recorded);
  EXPECT_TRUE(keys.Answered(1));
  EXPECT_NE(keys.Generation(), before);
  const auto recorded = keys.Generation();
  EXPECT_EQ(keys.Answer(1, PrivateKeyPayload(KeyOf(2))), TPrivateKeys::EAnswer::Again);
  EXPECT_EQ(keys.Generation(), recorded);
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"alice"}))),
            (std::vector<TPeerKey>{{"alice", KeyOf(1)}}));
}

TEST(PrivateKeysTest, KeysFrameListsTheSetsUsersWhoAnsweredInTheSetsOrder) {
  TPrivateKeys keys;
  keys.Offer(1, "alice", TRelaySecret{});
  keys.Offer(2, "bob", TRelaySecret{});  // never answers: a basic client
  keys.Offer(3, "carol", TRelaySecret{});
  keys.Answer(3, PrivateKeyPayload(KeyOf(3)));
  keys.Answer(1, PrivateKeyPayload(KeyOf(1)));
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"carol", "bob", "alice"}))),
            (std::vector<TPeerKey>{{"carol", KeyOf(3)}, {"alice", KeyOf(1)}}));
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"bob"}))), std::vector<TPeerKey>{});
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor("")), std::vector<TPeerKey>{});

  // A user who left is named no more, and its id can answer anew under another connection.
  const auto before = keys.Generation();
  EXPECT_FALSE(keys.Forget(2));
  EXPECT_EQ(keys.Generation(), before);
  EXPECT_TRUE(keys.Forget(3));
  EXPECT_NE(keys.Generation(), before);
  EXPECT_FALSE(keys.SecretOf(3));
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"carol", "alice"}))),
            (std::vector<TPeerKey>{{"alice", KeyOf(1)}}));
  keys.Offer(4, "carol", TRelaySecret{});
  keys.Answer(4, PrivateKeyPayload(KeyOf(4)));
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"carol"}))),
            (std::vector<TPeerKey>{{"carol", KeyOf(4)}}));
}

TEST(PrivateKeysTest, KeysFrameNamesOnlyUsersOfTheSetsFirstGroups) {
  TPrivateKeys keys;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kMaxPrivateKeys; ++i) {
    ids.push_back("u" + std::to_string(i));
    keys.Offer(i + 1, ids.back(), TRelaySecret{});
    keys.Answer(i + 1, PrivateKeyPayload(KeyOf(i)));
  }
  const std::vector<TPeerKey> listed = KeysIn(keys.KeysPayloadFor(SetText(ids)));
  ASSERT_EQ(listed.size(), kMaxPrivateKeys);
  EXPECT_EQ(listed.front().id, ids.front());
  EXPECT_EQ(listed.back().id, ids[kMaxPrivateKeys - 1]);
  // The bound counts the set's groups, not keys: with the first user's key gone, the user
  // beyond the bound is still not named.
  EXPECT_TRUE(keys.Forget(1));
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText(ids))).size(), kMaxPrivateKeys - 1);
}

TEST(PrivateKeysTest, EachConnectionKeepsTheSecretItWasOffered) {
  TPrivateKeys keys;
  TRelaySecret a{}, b{};
  a.fill(7);
  b.fill(9);
  keys.Offer(1, "alice", a);
  keys.Offer(2, "bob", b);
  EXPECT_EQ(keys.SecretOf(1), a);
  EXPECT_EQ(keys.SecretOf(2), b);
  EXPECT_FALSE(keys.SecretOf(3));
}

}  // namespace
