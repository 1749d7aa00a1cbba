// Private chat with one peer: seals our datagrams to it and opens its datagrams to us, with the
// session keys of the pair (XChaCha20-Poly1305 IETF from libsodium).
//
// A sealed datagram, after the clear header the caller puts before it:
//   counter (8 bytes, little-endian, in clear) | ciphertext (as long as the plaintext) | tag (16)
// The nonce is the counter, little-endian, zero-padded to 24 bytes: each direction has its own
// key and its counter only grows, so no nonce is used twice with a key. The clear header is
// authenticated as associated data: a datagram moved under another header does not open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ReplayWindow.h"
#include "SessionKeys.h"

inline constexpr std::size_t kCounterBytes = 8;
inline constexpr std::size_t kTagBytes = 16;  // crypto_aead_xchacha20poly1305_ietf_ABYTES
// What sealing adds to a plaintext.
inline constexpr std::size_t kSealOverhead = kCounterBytes + kTagBytes;
// The client drops whole every datagram above 8192 bytes (TDatagramSocket::BufferSize), so the
// clear header and the sealed part together must fit in it.
inline constexpr std::size_t kMaxPrivateDatagram = 8192;
// The largest plaintext that can be sealed, under an empty header; a header takes its size
// from it.
inline constexpr std::size_t kMaxPlaintext = kMaxPrivateDatagram - kSealOverhead;
// Sealing stops before this counter, so the counter never wraps round to a nonce already used.
// 2^64 - 1 datagrams are never sent; the refusal only makes wrapping impossible rather than
// unlikely.
inline constexpr std::uint64_t kLastCounter = UINT64_MAX;

enum class ESeal {
  Sealed,
  TooLarge,       // header + overhead + plaintext above kMaxPrivateDatagram
  CountersSpent,  // the next counter is kLastCounter: a new key pair is needed
};

struct TSealed {
  ESeal status = ESeal::Sealed;
  std::string datagram;  // Sealed only: counter, ciphertext, tag
};

enum class EOpen {
  Opened,
  Truncated,  // shorter than counter and tag
  BadAuth,    // not sealed with the peer's key under this header, or altered
  Replayed,   // this counter was opened already
  TooOld,     // kReplayWindow or more behind the newest opened: cannot tell if it was
};

struct TOpened {
  EOpen status = EOpen::Opened;
  std::string plaintext;  // Opened only
};

// One per peer, used from one thread, and kept for as long as our key pair: the same two public
// keys always give the same session keys, so a second channel for the peer would seal with
// counters already used under that key (and would accept again what the first one opened).
class TPrivateChannel {
 public:
  // next_counter is the counter of the first datagram sealed; only tests start above 0.
  explicit TPrivateChannel(TSessionKeys keys, std::uint64_t next_counter = 0);

  // `header` is the clear header the datagram carries before the sealed part.
  TSealed Seal(std::string_view plaintext, std::string_view header);
  // The plaintext of a datagram the peer sealed under `header`, or why not. Only a datagram
  // that authenticates moves the replay window.
  TOpened Open(std::string_view sealed, std::string_view header);

 private:
  TSessionKeys keys_;
  std::uint64_t next_counter_;
  TReplayWindow window_;
};
