// Keys as a client of ours answers with them: a run's public key signed by an identity for one
// user id. A fill byte makes both the key and the identity (from its seed), so that users of one
// test get distinct keys and identities, and the signature is a real one.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "Identity.h"
#include "PrivateFrames.h"

inline TSignedKey SignedKeyFor(std::string_view id, unsigned char fill) {
  TIdentitySeed seed{};
  seed.fill(fill);
  const TIdentity identity = TIdentity::FromSeed(seed);
  TPublicKey key{};
  key.fill(fill);
  return {key, identity.Public(), identity.SignSessionKey(id, key)};
}

inline TSignedKey SignedKeyFor(std::string_view id, const TIdentity& identity,
                               const TPublicKey& key) {
  return {key, identity.Public(), identity.SignSessionKey(id, key)};
}

// A keys frame's entry for key under id, signed by an identity made from the key itself: one
// person per key, whatever the id.
inline TPeerKey ListedAs(const std::string& id, const TPublicKey& key) {
  TIdentitySeed seed{};
  static_assert(sizeof seed == sizeof key);
  std::copy(key.begin(), key.end(), seed.begin());
  return {id, SignedKeyFor(id, TIdentity::FromSeed(seed), key)};
}
