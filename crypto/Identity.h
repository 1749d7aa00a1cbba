// A user's long-lived identity: an Ed25519 key pair (libsodium's crypto_sign) that signs each
// run's X25519 public key. The run's key pair still makes the session keys, so no key and nonce
// repeat across runs; the identity only says that the run's key is the person's, and the safety
// code is made from the two identity keys, so it stays the same across restarts.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "KeyPair.h"
#include "WipedBytes.h"

// crypto_sign's sizes; Identity.cpp checks them against libsodium's.
inline constexpr std::size_t kIdentityKeyBytes = 32;
inline constexpr std::size_t kIdentitySeedBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kIdentitySecretBytes = 64;  // the seed and the public key

using TIdentityKey = std::array<unsigned char, kIdentityKeyBytes>;
using TIdentitySeed = std::array<unsigned char, kIdentitySeedBytes>;
using TSignature = std::array<unsigned char, kSignatureBytes>;

// The pair is made from its seed (crypto_sign_seed_keypair), so the seed is all that is saved.
// The secret half is wiped when the identity dies; it cannot be copied, only moved.
class TIdentity {
 public:
  // A fresh random identity. Throws ECryptoError when libsodium cannot start.
  static TIdentity Generate();
  // The identity a saved seed gives. Throws ECryptoError when libsodium cannot start.
  static TIdentity FromSeed(const TIdentitySeed& seed);

  const TIdentityKey& Public() const { return public_.Bytes(); }
  // For saving to the user's own file; nothing else reads it.
  const TIdentitySeed& Seed() const { return seed_.Bytes(); }

  TIdentity(TIdentity&&) noexcept = default;
  TIdentity& operator=(TIdentity&&) noexcept = default;

  // The signature that binds this run's public key to the user id it logs in with.
  TSignature SignSessionKey(std::string_view id, const TPublicKey& session_key) const;

 private:
  TIdentity() = default;

  TWipedBytes<kIdentitySeedBytes> seed_;
  TWipedBytes<kIdentityKeyBytes> public_;
  TWipedBytes<kIdentitySecretBytes> secret_;
};

// True when signature is identity_key's over this user id and session key: the run's key is the
// person's, and was made for this id (the same key shown under another id does not verify).
bool SessionKeySigned(const TIdentityKey& identity_key, std::string_view id,
                      const TPublicKey& session_key, const TSignature& signature);
