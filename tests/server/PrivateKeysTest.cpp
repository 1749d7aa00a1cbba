// Private chat's bookkeeping at the server: which answers are taken, and the keys frame that
// follows a set.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Identity.h"
#include "PrivateFrames.h"
#include "PrivateKeys.h"

namespace {

// A run key made of n and an identity made from the seed `person`, signed for id, as a client
// answers with them; distinct for each n and each person.
TSignedKey KeyOf(std::string_view id, std::size_t n, std::size_t person) {
  TSignedKey key;
  TIdentitySeed seed{};
  for (std::size_t i = 0; i < sizeof n; ++i) {
    key.key[i] = static_cast<unsigned char>(n >> (8 * i));
    seed[i] = static_cast<unsigned char>(person >> (8 * i));
  }
  const TIdentity identity = TIdentity::FromSeed(seed);
  key.identity = identity.Public();
  key.signature = identity.SignSessionKey(id, key.key);
  return key;
}
TSignedKey KeyOf(std::string_view id, std::size_t n) {
  return KeyOf(id, n, n);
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
  EXPECT_EQ(keys.Answer(1, PrivateKeyPayload(KeyOf("alice", 1))),
            TPrivateKeys::EAnswer::NotOffered);
  keys.Offer(1, "alice", TRelaySecret{});
  std::string other_version = PrivateKeyPayload(KeyOf("alice", 1));
  other_version[0] = static_cast<char>(kPrivateVersion + 1);
  const std::string valid = PrivateKeyPayload(KeyOf("alice", 1));
  for (const std::string& broken : {std::string(), valid.substr(1), valid + "x", other_version}) {
    EXPECT_EQ(keys.Answer(1, broken), TPrivateKeys::EAnswer::Broken) << broken.size();
    EXPECT_FALSE(keys.Answered(1));
  }
  const auto before = keys.Generation();
  EXPECT_EQ(keys.Answer(1, valid), TPrivateKeys::EAnswer::Recorded);
  EXPECT_TRUE(keys.Answered(1));
  EXPECT_NE(keys.Generation(), before);
  const auto recorded = keys.Generation();
  EXPECT_EQ(keys.Answer(1, PrivateKeyPayload(KeyOf("alice", 2))), TPrivateKeys::EAnswer::Again);
  EXPECT_EQ(keys.Generation(), recorded);
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"alice"}))),
            (std::vector<TPeerKey>{{"alice", KeyOf("alice", 1)}}));
}

TEST(PrivateKeysTest, KeysFrameListsTheSetsUsersWhoAnsweredInTheSetsOrder) {
  TPrivateKeys keys;
  keys.Offer(1, "alice", TRelaySecret{});
  keys.Offer(2, "bob", TRelaySecret{});  // never answers: a basic client
  keys.Offer(3, "carol", TRelaySecret{});
  keys.Answer(3, PrivateKeyPayload(KeyOf("carol", 3)));
  keys.Answer(1, PrivateKeyPayload(KeyOf("alice", 1)));
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"carol", "bob", "alice"}))),
            (std::vector<TPeerKey>{{"carol", KeyOf("carol", 3)}, {"alice", KeyOf("alice", 1)}}));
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
            (std::vector<TPeerKey>{{"alice", KeyOf("alice", 1)}}));
  keys.Offer(4, "carol", TRelaySecret{});
  keys.Answer(4, PrivateKeyPayload(KeyOf("carol", 4)));
  EXPECT_EQ(KeysIn(keys.KeysPayloadFor(SetText({"carol"}))),
            (std::vector<TPeerKey>{{"carol", KeyOf("carol", 4)}}));
}

TEST(PrivateKeysTest, KeysFrameNamesOnlyUsersOfTheSetsFirstGroups) {
  TPrivateKeys keys;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i <= kMaxPrivateKeys; ++i) {
    ids.push_back("u" + std::to_string(i));
    keys.Offer(i + 1, ids.back(), TRelaySecret{});
    keys.Answer(i + 1, PrivateKeyPayload(KeyOf(ids.back(), i)));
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

// An answer is the person's only when its identity signed the key for the login's id, and one
// person is one user: a key or identity that another logged-in user answered with is refused.
// A refused answer is not the connection's one answer: its own comes after.
TEST(PrivateKeysTest, AnAnswerCountsOnlySignedForTheLoginsIdAndWithNoOtherUsersKeyOrIdentity) {
  TPrivateKeys keys;
  keys.Offer(1, "alice", TRelaySecret{});
  ASSERT_EQ(keys.Answer(1, PrivateKeyPayload(KeyOf("alice", 1))), TPrivateKeys::EAnswer::Recorded);
  keys.Offer(2, "mallory", TRelaySecret{});
  TSignedKey altered = KeyOf("mallory", 2);
  altered.signature[0] ^= 1;
  struct Case {
    const char* what;
    TSignedKey answer;
    TPrivateKeys::EAnswer outcome;
  };
  const std::vector<Case> cases = {
      {"alice's answer as it came", KeyOf("alice", 1), TPrivateKeys::EAnswer::BadSignature},
      {"signed for another id", KeyOf("alice", 2), TPrivateKeys::EAnswer::BadSignature},
      {"a signature altered", altered, TPrivateKeys::EAnswer::BadSignature},
      {"alice's key, signed by another identity", KeyOf("mallory", 1, 2),
       TPrivateKeys::EAnswer::KeyTaken},
      {"alice's identity, over a key of its own", KeyOf("mallory", 2, 1),
       TPrivateKeys::EAnswer::KeyTaken},
  };
  const auto recorded = keys.Generation();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(keys.Answer(2, PrivateKeyPayload(c.answer)), c.outcome);
    EXPECT_FALSE(keys.Answered(2));
    EXPECT_EQ(keys.Generation(), recorded);
  }
  EXPECT_EQ(keys.Answer(2, PrivateKeyPayload(KeyOf("mallory", 2))),
            TPrivateKeys::EAnswer::Recorded);
  EXPECT_EQ(
      KeysIn(keys.KeysPayloadFor(SetText({"alice", "mallory"}))),
      (std::vector<TPeerKey>{{"alice", KeyOf("alice", 1)}, {"mallory", KeyOf("mallory", 2)}}));
  // Once alice left, her key and identity are nobody's.
  EXPECT_TRUE(keys.Forget(1));
  keys.Offer(3, "carol", TRelaySecret{});
  EXPECT_EQ(keys.Answer(3, PrivateKeyPayload(KeyOf("carol", 1))), TPrivateKeys::EAnswer::Recorded);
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
