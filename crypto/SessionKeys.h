// The two keys of a pair of clients, one per direction, derived from one's key pair and the
// other's public key with no message beyond the public keys themselves.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "KeyPair.h"
#include "WipedBytes.h"

// crypto_kx_SESSIONKEYBYTES, checked in SessionKeys.cpp; also the AEAD's key size.
inline constexpr std::size_t kSessionKeyBytes = 32;
using TSessionKey = std::array<unsigned char, kSessionKeyBytes>;

// Wiped when they die; movable (the source is wiped), never copied.
class TSessionKeys {
 public:
  TSessionKeys(const TSessionKey& rx, const TSessionKey& tx) : rx_(rx), tx_(tx) {}

  // Opens what the peer sealed with its Tx.
  const TSessionKey& Rx() const { return rx_.Bytes(); }
  // Seals what goes to the peer.
  const TSessionKey& Tx() const { return tx_.Bytes(); }

 private:
  TWipedBytes<kSessionKeyBytes> rx_;
  TWipedBytes<kSessionKeyBytes> tx_;
};

// Our keys for the chat with the owner of `peer`. crypto_kx has a client and a server role; the
// side whose public key is lower (byte by byte) takes the client's, so both sides agree on the
// roles from the keys alone and our Tx is the peer's Rx. Nothing when the peer's key equals ours
// (no role could be chosen; only our own key echoed back does that) or libsodium refuses it (a
// key of low order, which would give keys an eavesdropper knows).
std::optional<TSessionKeys> DeriveSessionKeys(const TKeyPair& own, const TPublicKey& peer);
