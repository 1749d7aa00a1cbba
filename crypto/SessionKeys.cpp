/*
 * Derives one key per direction with crypto_kx, picking the role by comparing the two public keys,
 * and hands them over in storage that wipes itself.
 */
#include "SessionKeys.h"

#include <sodium.h>

#include "Sodium.h"

static_assert(kSessionKeyBytes == crypto_kx_SESSIONKEYBYTES);
static_assert(kSessionKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

std::optional<TSessionKeys> DeriveSessionKeys(const TKeyPair& own, const TPublicKey& peer) {
  EnsureSodium();
  if (own.Public() == peer) return std::nullopt;
  TSessionKey rx;
  TSessionKey tx;
  const int result = own.Public() < peer
                         ? crypto_kx_client_session_keys(rx.data(), tx.data(), own.Public().data(),
                                                         own.Secret().data(), peer.data())
                         : crypto_kx_server_session_keys(rx.data(), tx.data(), own.Public().data(),
                                                         own.Secret().data(), peer.data());
  std::optional<TSessionKeys> keys;
  if (result == 0) keys.emplace(rx, tx);
  // TSessionKeys holds its own copies by now, so these plain arrays are wiped whether or not the
  // derivation succeeded.
  sodium_memzero(rx.data(), rx.size());
  sodium_memzero(tx.data(), tx.size());
  return keys;
}
