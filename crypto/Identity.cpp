/*
 * Makes signing identities and ties a run's session key to a user id. Both factories end in
 * FromSeed, so a seed gives the same key pair each time. Signing and checking build their message
 * through SignedBytes, so a change to that layout makes earlier signatures fail.
 */
#include "Identity.h"

#include <sodium.h>

#include <string>

#include "Sodium.h"

// A size that differed from libsodium's would let its calls run past these arrays, so it stops the
// build.
static_assert(kIdentityKeyBytes == crypto_sign_PUBLICKEYBYTES);
static_assert(kIdentitySeedBytes == crypto_sign_SEEDBYTES);
static_assert(kIdentitySecretBytes == crypto_sign_SECRETKEYBYTES);
static_assert(kSignatureBytes == crypto_sign_BYTES);

namespace {

// Versioned, so that a signature made for another purpose or layout never verifies here.
constexpr std::string_view kSessionKeyContext = "p2p-chat session key 2";

// context | id length (1) | id | session key: the length keeps (id, key) pairs apart.
std::string SignedBytes(std::string_view id, const TPublicKey& session_key) {
  std::string bytes(kSessionKeyContext);
  bytes += static_cast<char>(id.size());
  bytes += id;
  bytes.append(session_key.begin(), session_key.end());
  return bytes;
}

}  // namespace

TIdentity TIdentity::Generate() {
  EnsureSodium();
  TIdentitySeed seed;
  randombytes_buf(seed.data(), seed.size());
  TIdentity identity = FromSeed(seed);
  // The identity holds its own copy by now, so the one on the stack is cleared.
  WipeBytes(seed.data(), seed.size());
  return identity;
}

TIdentity TIdentity::FromSeed(const TIdentitySeed& seed) {
  EnsureSodium();
  TIdentity identity;
  identity.seed_.Bytes() = seed;
  crypto_sign_seed_keypair(identity.public_.Bytes().data(), identity.secret_.Bytes().data(),
                           seed.data());
  return identity;
}

TSignature TIdentity::SignSessionKey(std::string_view id, const TPublicKey& session_key) const {
  const std::string bytes = SignedBytes(id, session_key);
  TSignature signature{};
  // The length output may be null because a detached Ed25519 signature has a fixed size.
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       secret_.Bytes().data());
  return signature;
}

bool SessionKeySigned(const TIdentityKey& identity_key, std::string_view id,
                      const TPublicKey& session_key, const TSignature& signature) {
  // The length is signed as one byte, where 256 would wrap to 0, so longer ids are refused first.
  if (id.size() > 255) return false;
  EnsureSodium();
  const std::string bytes = SignedBytes(id, session_key);
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), identity_key.data()) == 0;
}
