// A user's long-lived signing key (Ed25519): it names the user across runs, and signs each run's
// session key so that the peer can tell the session key is that user's.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "KeyPair.h"
#include "WipedBytes.h"

inline constexpr std::size_t kIdentitySeedBytes = 32;
inline constexpr std::size_t kIdentityKeyBytes = 32;
inline constexpr std::size_t kIdentitySignatureBytes = 64;

using TIdentitySeed = std::array<unsigned char, kIdentitySeedBytes>;
using TIdentityKey = std::array<unsigned char, kIdentityKeyBytes>;
using TIdentitySignature = std::array<unsigned char, kIdentitySignatureBytes>;

class TIdentity {
 public:
  // A fresh random identity.
  TIdentity();
  explicit TIdentity(const TIdentitySeed& seed);

  const TIdentitySeed& Seed() const { return seed_.Bytes(); }
  const TIdentityKey& Public() const { return public_; }
  TIdentitySignature SignSessionKey(std::string_view id, const TPublicKey& session_key) const;

 private:
  void Derive();
  TWipedBytes<kIdentitySeedBytes> seed_;
  TWipedBytes<64> secret_;
  TIdentityKey public_{};
};

bool SessionKeySigned(const TIdentityKey& identity_key, std::string_view id,
                      const TPublicKey& session_key, const TIdentitySignature& signature);
