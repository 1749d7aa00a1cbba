// The client's X25519 key pair for private chat: made anew at each start, kept in memory only.
#pragma once

#include <array>
#include <cstddef>

#include "WipedBytes.h"

// crypto_kx's sizes; KeyPair.cpp checks them against libsodium's.
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSecretKeyBytes = 32;

using TPublicKey = std::array<unsigned char, kPublicKeyBytes>;
using TSecretKey = std::array<unsigned char, kSecretKeyBytes>;

// Never written to disk: a new pair at each start means a key taken from a memory dump or a
// later compromise opens only that run's chats. The secret key is wiped when the pair dies, and
// the pair cannot be copied, so no stray copy outlives it. A moved-from pair holds zeros and is
// only fit to be destroyed or assigned.
class TKeyPair {
 public:
  // A fresh random pair (crypto_kx_keypair). Throws ECryptoError when libsodium cannot start.
  TKeyPair();

  const TPublicKey& Public() const { return public_.Bytes(); }
  // For the session key derivation (SessionKeys.cpp); nothing else reads it.
  const TSecretKey& Secret() const { return secret_.Bytes(); }

 private:
  // The public half is cleared on a move as well, so a moved-from pair holds zeros throughout.
  TWipedBytes<kPublicKeyBytes> public_;
  TWipedBytes<kSecretKeyBytes> secret_;
};
