#include "SessionKeys.h"

#include <sodium.h>

#include "Sodium.h"

static_assert(kSessionKeyBytes == crypto_kx_SESSIONKEYBYTES);
static_assert(kSessionKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

TSessionKeys::~TSessionKeys() {
  sodium_memzero(rx_.data(), rx_.size());
  sodium_memzero(tx_.data(), tx_.size());
}

TSessionKeys::TSessionKeys(TSessionKeys&& other) noexcept {
  TakeFrom(other);
}

TSessionKeys& TSessionKeys::operator=(TSessionKeys&& other) noexcept {
  if (this != &other) TakeFrom(other);
  return *this;
}

void TSessionKeys::TakeFrom(TSessionKeys& other) noexcept {
  rx_ = other.rx_;
  tx_ = other.tx_;
  sodium_memzero(other.rx_.data(), other.rx_.size());
  sodium_memzero(other.tx_.data(), other.tx_.size());
}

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
  sodium_memzero(rx.data(), rx.size());
  sodium_memzero(tx.data(), tx.size());
  return keys;
}
