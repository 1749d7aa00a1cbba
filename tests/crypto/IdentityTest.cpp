// The identity's signature over a run's key: it verifies only for the identity, the id and the
// key it was made for, and the identity a seed gives is the same at every start.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "Identity.h"

namespace {

TEST(Identity, TheSameSeedGivesTheSameIdentityAndSignature) {
  const TIdentity first = TIdentity::Generate();
  const TIdentity again = TIdentity::FromSeed(first.Seed());
  const TKeyPair run;
  EXPECT_EQ(again.Public(), first.Public());
  EXPECT_EQ(again.SignSessionKey("alice", run.Public()),
            first.SignSessionKey("alice", run.Public()));
  EXPECT_NE(TIdentity::Generate().Public(), first.Public());
}

TEST(Identity, ASignatureVerifiesOnlyForItsIdentityIdAndKey) {
  const TIdentity alice = TIdentity::Generate();
  const TIdentity mallory = TIdentity::Generate();
  const TKeyPair run, other_run;
  const TSignature signature = alice.SignSessionKey("alice", run.Public());
  EXPECT_TRUE(SessionKeySigned(alice.Public(), "alice", run.Public(), signature));

  TSignature flipped = signature;
  flipped[10] ^= 1;
  const struct {
    const char* what;
    TIdentityKey identity;
    std::string id;
    TPublicKey key;
    TSignature signature;
  } refused[] = {
      {"another identity", mallory.Public(), "alice", run.Public(), signature},
      {"another id", alice.Public(), "bob", run.Public(), signature},
      {"an id it begins", alice.Public(), "alic", run.Public(), signature},
      {"another run's key", alice.Public(), "alice", other_run.Public(), signature},
      {"an altered signature", alice.Public(), "alice", run.Public(), flipped},
      {"no signature", alice.Public(), "alice", run.Public(), TSignature{}},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(SessionKeySigned(c.identity, c.id, c.key, c.signature)) << c.what;
}

}  // namespace
