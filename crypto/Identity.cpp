#include "Identity.h"

#include <sodium.h>

#include <string>

#include "Sodium.h"

namespace {

std::string Signed(std::string_view id, const TPublicKey& session_key) {
  std::string m = "p2p-chat session key 1";
  m += static_cast<char>(id.size());
  m += id;
  m.append(reinterpret_cast<const char*>(session_key.data()), session_key.size());
  return m;
}

}  // namespace

TIdentity::TIdentity() {
  EnsureSodium();
  randombytes_buf(seed_.Bytes().data(), seed_.Bytes().size());
  Derive();
}

TIdentity::TIdentity(const TIdentitySeed& seed) : seed_(seed) {
  EnsureSodium();
  Derive();
}

void TIdentity::Derive() {
  crypto_sign_seed_keypair(public_.data(), secret_.Bytes().data(), seed_.Bytes().data());
}

TIdentitySignature TIdentity::SignSessionKey(std::string_view id,
                                             const TPublicKey& session_key) const {
  const std::string m = Signed(id, session_key);
  TIdentitySignature sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()),
                       m.size(), secret_.Bytes().data());
  return sig;
}

bool SessionKeySigned(const TIdentityKey& identity_key, std::string_view id,
                      const TPublicKey& session_key, const TIdentitySignature& signature) {
  EnsureSodium();
  const std::string m = Signed(id, session_key);
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                                     identity_key.data()) == 0;
}
