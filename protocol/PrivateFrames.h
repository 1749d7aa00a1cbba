// The TCP frames that set up private chat between our clients through our server: the server
// offers it and hands the client a relay secret, the client answers with its public key, and
// after every set the server says which listed users answered, with their keys. A client that
// speaks only the basic protocol ignores all three codes and never answers.
//
// Server frames have the usual header (command, empty user id, DataSize = the payload's length).
// The client's frame has the login frame's header: command, the client's own id (cut to 10
// bytes) and DataSize = the payload's length; the server goes by the connection's login, not by
// that id. Every payload here is far inside the bounds both sides read frames with (64 KiB for a
// client frame at the server, 16 MiB for a server frame at the client).
//
// A frame that breaks its layout is refused whole and gives nothing: no secret, no key, no entry
// of a keys frame. The client drops it, logs one line per connection for the first such frame,
// and keeps the connection: the peers it would have named stay plain, and closing would let a
// hostile server cut users off no more than it already can by closing itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OwnFrames.h"
#include "uP2PCommon.h"

inline constexpr std::uint8_t CMD_PRIVATE_OFFER = 32;
inline constexpr std::uint8_t CMD_PRIVATE_KEY = 34;
inline constexpr std::uint8_t CMD_PRIVATE_KEYS = 35;
static_assert(CMD_PRIVATE_OFFER >= CMD_OWN_FIRST && CMD_PRIVATE_KEYS <= CMD_OWN_LAST);

// The offer and the answer carry this first; a client answers only an offer of a version it
// speaks, and the keys frame (which has no version byte) then follows the version both spoke.
// Version 2 added the identity key and its signature to the key and keys frames; a client of
// version 1 ignores the offer and stays plain.
inline constexpr std::uint8_t kPrivateVersion = 2;

// The key the client proves its datagrams to the relay with (keyed BLAKE2b): 32 bytes, the
// size libsodium recommends for crypto_generichash keys.
inline constexpr std::size_t kRelaySecretBytes = 32;
using TRelaySecret = std::array<unsigned char, kRelaySecretBytes>;
// An X25519 public key as it travels; the same type as crypto's TPublicKey (crypto checks the
// size), named apart so that this library needs no cryptography.
inline constexpr std::size_t kWireKeyBytes = 32;
using TWireKey = std::array<unsigned char, kWireKeyBytes>;
// The user's long-lived Ed25519 identity key, and its signature over the user id and the run's
// X25519 key (crypto/Identity.h says what is signed).
inline constexpr std::size_t kWireIdentityBytes = 32;
inline constexpr std::size_t kWireSignatureBytes = 64;
using TWireIdentity = std::array<unsigned char, kWireIdentityBytes>;
using TWireSignature = std::array<unsigned char, kWireSignatureBytes>;
// What a client answers with and the keys frame lists per user: 128 bytes.
inline constexpr std::size_t kSignedKeyBytes =
    kWireKeyBytes + kWireIdentityBytes + kWireSignatureBytes;

// Command 32, server to client, once after the login: version, relay secret.
inline constexpr std::size_t kPrivateOfferSize = 1 + kRelaySecretBytes;
// Command 34, client to server, only after an offer: version, the client's public key for the
// run, its identity key, and the identity's signature: 129 bytes.
inline constexpr std::size_t kPrivateKeySize = 1 + kSignedKeyBytes;

// Command 35, server to client, after every set, as a frame of its own (never inside command
// 17, whose readers know only its lines): count (2 bytes, big-endian), then count entries of
//   id length (1 byte, 1 to kUserIdMax) | id | public key (32) | identity key (32) |
//   signature (64)
// for the listed users who answered the offer, in the set's order. Ids follow IsUserId, and no
// id comes twice: a second key for one user would leave the client to guess which one is real.
// Nor does a public key or an identity key come under two ids: the person behind one key would
// be shown as two users.
//
// A client applies only the first kMaxSetUsers users of a set other than itself, within the
// first kMaxSetUsers + 1 groups (peer/SetBound.h); the server lists keys from those first
// groups only, so the same bound serves here, the client's own entry included. 1,001 entries
// are at most 139,141 bytes.
inline constexpr std::size_t kMaxPrivateKeys = 1001;
inline constexpr std::size_t kPrivateKeysCountBytes = 2;
inline constexpr std::size_t kMaxPrivateKeyEntry = 1 + kUserIdMax + kSignedKeyBytes;
inline constexpr std::size_t kMaxPrivateKeysSize =
    kPrivateKeysCountBytes + kMaxPrivateKeys * kMaxPrivateKeyEntry;

// Why a reader refused a payload.
enum class EPrivateFrame {
  Read,           // the payload keeps the layout
  WrongSize,      // offer or key: not exactly its size
  BadVersion,     // offer or key: a version this client or server does not speak
  NoCount,        // keys: shorter than the count
  TooManyKeys,    // keys: count above kMaxPrivateKeys
  BadIdLength,    // keys: an id length of 0 or above kUserIdMax
  BadId,          // keys: an id no login is accepted with (control byte, blank at an end)
  DuplicateId,    // keys: an id listed twice
  DuplicateKey,   // keys: a public key or an identity key listed under two ids
  Truncated,      // keys: the payload ends inside the entries the count announced
  TrailingBytes,  // keys: bytes after the last entry the count announced
};

// The reason in a few words, for the client's one log line.
std::string_view PrivateFrameFaultText(EPrivateFrame fault);

// A run's public key with the identity that signed it for one user id.
struct TSignedKey {
  TWireKey key{};
  TWireIdentity identity{};
  TWireSignature signature{};
  bool operator==(const TSignedKey&) const = default;
};

struct TPeerKey {
  std::string id;
  TSignedKey signed_key;
  bool operator==(const TPeerKey&) const = default;
};

struct TOfferRead {
  EPrivateFrame status = EPrivateFrame::Read;
  TRelaySecret secret{};  // Read only
};

struct TKeyRead {
  EPrivateFrame status = EPrivateFrame::Read;
  TSignedKey signed_key;  // Read only
};

struct TKeysRead {
  EPrivateFrame status = EPrivateFrame::Read;
  std::vector<TPeerKey> keys;  // Read only
};

std::string PrivateOfferPayload(const TRelaySecret& secret);
TOfferRead ReadPrivateOffer(std::string_view payload);

std::string PrivateKeyPayload(const TSignedKey& key);
// The whole frame the client sends: the login frame's header for command 34, then the payload.
std::string PrivateKeyFrame(std::string_view own_id, const TSignedKey& key);
TKeyRead ReadPrivateKey(std::string_view payload);

// Nothing when the entries break the layout (too many, an id IsUserId refuses, an id or a key
// twice):
// the server chooses which users to list, and a payload the client would refuse is never sent.
std::optional<std::string> PrivateKeysPayload(const std::vector<TPeerKey>& keys);
TKeysRead ReadPrivateKeys(std::string_view payload);
