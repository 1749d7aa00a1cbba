#include "KeyPair.h"

#include <sodium.h>

#include "Sodium.h"

static_assert(kPublicKeyBytes == crypto_kx_PUBLICKEYBYTES);
static_assert(kSecretKeyBytes == crypto_kx_SECRETKEYBYTES);

TKeyPair::TKeyPair() {
  EnsureSodium();
  crypto_kx_keypair(public_.data(), secret_.data());
}

TKeyPair::~TKeyPair() {
  sodium_memzero(secret_.data(), secret_.size());
}

TKeyPair::TKeyPair(TKeyPair&& other) noexcept {
  TakeFrom(other);
}

TKeyPair& TKeyPair::operator=(TKeyPair&& other) noexcept {
  if (this != &other) TakeFrom(other);
  return *this;
}

void TKeyPair::TakeFrom(TKeyPair& other) noexcept {
  public_ = other.public_;
  secret_ = other.secret_;
  sodium_memzero(other.secret_.data(), other.secret_.size());
  other.public_.fill(0);
}
