// A private datagram between two of our clients, sent directly or through the relay:
//
//   id | 0x00 | kind | relay MAC (16) | counter (8, LE) | ciphertext | tag (16)
//   \_clear header_/                    \___ sealed part (TPrivateChannel) ___/
//
// The sender's id stays in clear so that the relay can name the sender without any session key.
// No datagram of the basic protocol takes this form: an id holds no byte below 0x20, and every
// basic datagram is empty or goes on from the id with " Send Message : ", "Send Message : " or
// " : Noop Message", so none has a 0x00 within the first kUserIdMax + 1 bytes.
//
// The clear header (id | 0x00 | kind) is the AEAD's associated data. The plaintext of a message
// is one form byte (to one user or to all) and the text, so the form never travels in clear; a
// hello carries nothing and only proves the sender's mapping to the relay (and keeps it open).
// Other kinds carry a body whose layout is their layer's (delivery/ for Numbered and Ack).
//
// The relay MAC is keyed BLAKE2b (crypto_generichash, the sender's relay secret, 16 bytes) over
// the clear header and everything after the MAC: the relay, which knows each client's relay
// secret but no session key, checks that the named user sent the datagram. The peer does not
// know the sender's relay secret and checks only the AEAD: an altered MAC fails at the relay and
// still opens at the peer, and that is all the MAC is for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "PrivateChannel.h"
#include "PrivateFrames.h"
#include "uP2PCommon.h"

// The byte after the id: never part of an id nor of a basic datagram's start.
inline constexpr char kPrivateMark = '\0';
// 16 bytes, crypto_generichash's smallest output: the relay only needs that a forger cannot hit
// it online (2^-128 a try), not collision resistance.
inline constexpr std::size_t kRelayMacBytes = 16;

enum class EPrivateKind : std::uint8_t {
  Message = 1,  // shown as it comes; read still, no longer sent: messages go numbered
  Hello = 2,    // also the keepalive: teaches the relay a proven mapping
  // A message numbered in the pair's sequence; the receiver acknowledges it.
  Numbered = 3,
  // What the receiver holds of the sender's numbered messages.
  Ack = 4,
  // kPathToken random bytes sent to an endpoint a peer was heard from, before our sends follow
  // it there; the peer echoes them in a PathResponse from that endpoint.
  PathChallenge = 5,
  PathResponse = 6,
  // Other values are refused by this reader; they are kept for later kinds.
};

// A path challenge's token: 16 random bytes, as QUIC's 8 and more: guessing one is hopeless,
// and a peer that could open the challenge is the only one that can echo it.
inline constexpr std::size_t kPathToken = 16;
using TPathToken = std::array<std::uint8_t, kPathToken>;
// A fresh token from randombytes_buf. Throws ECryptoError when libsodium cannot start.
TPathToken NewPathToken();

enum class EMessageForm : std::uint8_t {
  ToOne = 0,
  ToAll = 1,
};
bool KnownMessageForm(char form);

// The longest body a sender with an id of id_size bytes can seal in one datagram within
// kMaxPrivateDatagram: all but id, mark, kind, MAC, counter and tag.
constexpr std::size_t MaxPrivateBody(std::size_t id_size) {
  return kMaxPrivateDatagram - (id_size + 2 + kRelayMacBytes + kSealOverhead);
}
// The size of the datagram that seals a body of body_size bytes under an id of id_size bytes.
constexpr std::size_t PrivateDatagramSize(std::size_t id_size, std::size_t body_size) {
  return kMaxPrivateDatagram - MaxPrivateBody(id_size) + body_size;
}
// As MaxPrivateBody, for the text of a message after its form byte (8,139 bytes for a 10-byte
// id).
constexpr std::size_t MaxPrivateText(std::size_t id_size) {
  return MaxPrivateBody(id_size) - 1;
}
// Everything but the text around a message: id, mark, kind, MAC, counter, form byte, tag.
constexpr std::size_t PrivateMessageOverhead(std::size_t id_size) {
  return kMaxPrivateDatagram - MaxPrivateText(id_size);
}

enum class EPrivateSeal {
  Sealed,
  BadId,          // own_id is no id a login is accepted with: the datagram could not be read
  TooLarge,       // the text or body does not fit in one datagram
  CountersSpent,  // the channel has sealed its last counter
};

struct TPrivateSealed {
  EPrivateSeal status = EPrivateSeal::Sealed;
  std::string datagram;  // Sealed only
};

// A refusal seals nothing and spends no counter.
TPrivateSealed SealPrivateMessage(TPrivateChannel& channel, std::string_view own_id,
                                  const TRelaySecret& relay_secret, EMessageForm form,
                                  std::string_view text);
TPrivateSealed SealPrivateHello(TPrivateChannel& channel, std::string_view own_id,
                                const TRelaySecret& relay_secret);
// A kind whose body is laid out by the layer above (Numbered, Ack), sealed as it is.
TPrivateSealed SealPrivate(TPrivateChannel& channel, std::string_view own_id,
                           const TRelaySecret& relay_secret, EPrivateKind kind,
                           std::string_view body);

enum class EPrivateOpen {
  Opened,
  NotPrivate,     // no 0x00 after at most kUserIdMax bytes: a basic datagram, or noise
  BadLayout,      // the bytes before the 0x00 are no id; or the opened plaintext breaks its kind
                  // (as crypto/ knows it, or as the layer of its body finds it)
  UnknownSender,  // no channel for the id
  Truncated,      // shorter than header, MAC, counter and tag
  BadAuth,        // not sealed by the named sender for us, or altered (MAC excepted)
  Replayed,       // opened already
  TooOld,         // behind the replay window
  BadKind,        // a kind this client does not know
};

struct TPrivateOpened {
  EPrivateOpen status = EPrivateOpen::Opened;
  // Filled from BadKind on (the id is a valid one), for the caller's log.
  std::string sender;
  // The kind named in clear, once it is known to be one of ours: Opened, UnknownSender, and the
  // refusals after the lookup.
  EPrivateKind kind = EPrivateKind::Hello;
  // Opened only.
  EMessageForm form = EMessageForm::ToOne;  // Message
  std::string text;                         // Message; other kinds: the body
};

// The channel with the user of that id, or null when there is none.
using TChannelLookup = std::function<TPrivateChannel*(std::string_view id)>;

// Cheap checks first, the lookup and the AEAD last: a datagram that fails the layout costs no
// decryption. Only a datagram that authenticates moves the channel's replay window.
TPrivateOpened OpenPrivate(std::string_view datagram, const TChannelLookup& lookup);

// A fresh random relay secret (randombytes_buf): the server makes one per connection it offers
// private chat. Throws ECryptoError when libsodium cannot start.
TRelaySecret NewRelaySecret();

// For the relay. The sender a datagram of this form names, or nothing for every other datagram
// (the basic protocol's included).
std::optional<std::string_view> SenderOfPrivate(std::string_view datagram);
// True when the datagram has this form, is long enough to hold a sealed part, and carries the
// MAC that relay_secret gives: the user whose secret it is made it. Any kind is accepted, so the
// relay carries kinds that only newer clients know. It proves the origin, not freshness: a copy
// replayed from elsewhere is valid too, so the relay takes a mapping only from a counter newer
// than the last it took for the pair (PrivateCounterOf).
bool RelayProofValid(std::string_view datagram, const TRelaySecret& relay_secret);
// The counter of a datagram of this form that is long enough to hold a sealed part.
std::optional<std::uint64_t> PrivateCounterOf(std::string_view datagram);
