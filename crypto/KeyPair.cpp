/*
 * Fills both key halves in one libsodium call, once EnsureSodium has run.
 */
#include "KeyPair.h"

#include <sodium.h>

#include "Sodium.h"

static_assert(kPublicKeyBytes == crypto_kx_PUBLICKEYBYTES);
static_assert(kSecretKeyBytes == crypto_kx_SECRETKEYBYTES);

TKeyPair::TKeyPair() {
  EnsureSodium();
  crypto_kx_keypair(public_.Bytes().data(), secret_.Bytes().data());
}
