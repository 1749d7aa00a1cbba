/*
 * Encrypts and decrypts datagrams under a 64-bit counter that travels in front of the ciphertext
 * and also forms the nonce. Seal checks its limits, writes the counter, encrypts behind it and
 * moves next_counter_ on. Open reads the counter back, asks the replay window about it, decrypts,
 * and records it last. The two directions share no changing state: one uses Tx and next_counter_,
 * the other Rx and window_.
 */
#include "PrivateChannel.h"

#include <sodium.h>

#include <array>
#include <utility>

#include "Sodium.h"

static_assert(kTagBytes == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

using TNonce = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;
static_assert(kCounterBytes <= std::tuple_size_v<TNonce>);

// Low byte first, whatever the machine's byte order: 258 (0x0102) is written as 02 01 and six
// zeros.
void PutCounter(std::uint64_t counter, unsigned char* to) {
  for (std::size_t i = 0; i < kCounterBytes; ++i)
    to[i] = static_cast<unsigned char>(counter >> (8 * i));
}

std::uint64_t GetCounter(const unsigned char* from) {
  std::uint64_t counter = 0;
  // Widened before the shift: a plain byte would be promoted to int, too narrow for shifts up to
  // 56.
  for (std::size_t i = 0; i < kCounterBytes; ++i) counter |= std::uint64_t{from[i]} << (8 * i);
  return counter;
}

TNonce Nonce(std::uint64_t counter) {
  TNonce nonce{};
  PutCounter(counter, nonce.data());
  return nonce;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

TPrivateChannel::TPrivateChannel(TSessionKeys keys, std::uint64_t next_counter)
    : keys_(std::move(keys)), next_counter_(next_counter) {
  EnsureSodium();
}

TSealed TPrivateChannel::Seal(std::string_view plaintext, std::string_view header) {
  if (next_counter_ == kLastCounter) return {ESeal::CountersSpent, {}};
  // The header is compared first so that the subtraction cannot wrap. A 12-byte header leaves 8168
  // - 12 = 8156 bytes for the plaintext.
  if (header.size() > kMaxPlaintext || plaintext.size() > kMaxPlaintext - header.size())
    return {ESeal::TooLarge, {}};
  const std::uint64_t counter = next_counter_;
  std::string datagram(kSealOverhead + plaintext.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(datagram.data());
  PutCounter(counter, out);
  const TNonce nonce = Nonce(counter);
  crypto_aead_xchacha20poly1305_ietf_encrypt(out + kCounterBytes, nullptr, Bytes(plaintext),
                                             plaintext.size(), Bytes(header), header.size(),
                                             nullptr, nonce.data(), keys_.Tx().data());
  ++next_counter_;
  return {ESeal::Sealed, std::move(datagram)};
}

TOpened TPrivateChannel::Open(std::string_view sealed, std::string_view header) {
  // Also keeps the size subtraction below from wrapping; exactly 24 bytes is a valid, empty
  // plaintext.
  if (sealed.size() < kSealOverhead) return {EOpen::Truncated, {}};
  const std::uint64_t counter = GetCounter(Bytes(sealed));
  // Checked before the decryption so that a flood of replays costs no work; recorded only after
  // it succeeds.
  switch (window_.Check(counter)) {
    case TReplayWindow::ECheck::Replayed:
      return {EOpen::Replayed, {}};
    case TReplayWindow::ECheck::TooOld:
      return {EOpen::TooOld, {}};
    case TReplayWindow::ECheck::Fresh:
      break;
  }
  std::string plaintext(sealed.size() - kSealOverhead, '\0');
  // The counter is not in the associated data, but altering it changes the nonce, so the tag check
  // fails.
  const TNonce nonce = Nonce(counter);
  const std::string_view ciphertext = sealed.substr(kCounterBytes);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plaintext.data()), nullptr, nullptr, Bytes(ciphertext),
          ciphertext.size(), Bytes(header), header.size(), nonce.data(), keys_.Rx().data()) != 0)
    return {EOpen::BadAuth, {}};
  window_.Accept(counter);
  return {EOpen::Opened, std::move(plaintext)};
}
