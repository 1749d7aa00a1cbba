/*
 * Wraps a channel's sealed part in a clear header and a relay MAC, and takes such datagrams apart
 * again. The sealing functions share one Seal, which builds the header, has the channel encrypt
 * under it and then computes the MAC over both. The readers all start from Parse, which only
 * slices the datagram into views. OpenPrivate goes on to the channel lookup and decryption without
 * checking the MAC; RelayProofValid checks the MAC and needs no session key.
 */
#include "PrivateDatagram.h"

#include <sodium.h>

#include <array>
#include <type_traits>

#include "KeyPair.h"
#include "LittleEndian.h"
#include "Sodium.h"
#include "UserId.h"

static_assert(std::is_same_v<TWireKey, TPublicKey>, "the key frames carry crypto_kx keys");
static_assert(kRelayMacBytes >= crypto_generichash_BYTES_MIN &&
              kRelayMacBytes <= crypto_generichash_BYTES_MAX);
static_assert(kRelaySecretBytes >= crypto_generichash_KEYBYTES_MIN &&
              kRelaySecretBytes <= crypto_generichash_KEYBYTES_MAX);
static_assert(MaxPrivateText(kUserIdMax) > 0);

namespace {

using TRelayMac = std::array<unsigned char, kRelayMacBytes>;

// The parts of a datagram of this form; sealed is what follows the MAC.
struct TParts {
  // The views point into the datagram given to Parse, so they are valid only as long as its bytes
  // are.
  std::string_view id;
  std::string_view header;  // id | mark | kind
  std::uint8_t kind = 0;
  std::string_view mac;
  std::string_view sealed;
};

// How far Parse got decides what is filled: ShortHeader leaves the id set, ShortSealed the header
// and kind too. OpenPrivate relies on this to report the sender and an unknown kind of a short
// datagram.
enum class EParse { Parsed, NotPrivate, BadLayout, ShortHeader, ShortSealed };

EParse Parse(std::string_view d, TParts& out) {
  // An id of the full kUserIdMax bytes has its mark at index kUserIdMax, the last place searched.
  // A 0x00 further on, as in a basic datagram's text, does not count.
  const std::size_t mark = d.substr(0, kUserIdMax + 1).find(kPrivateMark);
  if (mark == std::string_view::npos) return EParse::NotPrivate;
  out.id = d.substr(0, mark);
  if (!IsUserId(out.id)) return EParse::BadLayout;
  if (d.size() < mark + 2) return EParse::ShortHeader;
  out.header = d.substr(0, mark + 2);
  out.kind = static_cast<std::uint8_t>(d[mark + 1]);
  // For a 10-byte id the least is 12 + 16 + 24 = 52 bytes, which is a sealed empty plaintext such
  // as a hello.
  if (d.size() < out.header.size() + kRelayMacBytes + kSealOverhead) return EParse::ShortSealed;
  out.mac = d.substr(out.header.size(), kRelayMacBytes);
  out.sealed = d.substr(out.header.size() + kRelayMacBytes);
  return EParse::Parsed;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The two pieces are hashed with no separator, yet cannot be split differently: the header always
// ends one byte after the first 0x00. The output length given to init and to final must be the
// same.
TRelayMac RelayMac(const TRelaySecret& secret, std::string_view header, std::string_view sealed) {
  EnsureSodium();
  crypto_generichash_state state;
  crypto_generichash_init(&state, secret.data(), secret.size(), kRelayMacBytes);
  crypto_generichash_update(&state, Bytes(header), header.size());
  crypto_generichash_update(&state, Bytes(sealed), sealed.size());
  TRelayMac mac{};
  crypto_generichash_final(&state, mac.data(), mac.size());
  return mac;
}

TPrivateSealed Seal(TPrivateChannel& channel, std::string_view own_id,
                    const TRelaySecret& relay_secret, EPrivateKind kind,
                    std::string_view plaintext) {
  if (!IsUserId(own_id)) return {EPrivateSeal::BadId, {}};
  std::string header(own_id);
  header += kPrivateMark;
  header += static_cast<char>(kind);
  // The channel's own size check does not count the MAC; this one does, before any counter is
  // spent.
  if (header.size() + kRelayMacBytes + kSealOverhead + plaintext.size() > kMaxPrivateDatagram)
    return {EPrivateSeal::TooLarge, {}};
  // The header goes in as associated data, so it must be byte for byte what Parse cuts out on the
  // peer's side.
  TSealed sealed = channel.Seal(plaintext, header);
  switch (sealed.status) {
    case ESeal::Sealed:
      break;
    case ESeal::TooLarge:
      return {EPrivateSeal::TooLarge, {}};
    case ESeal::CountersSpent:
      return {EPrivateSeal::CountersSpent, {}};
  }
  // Computed while header still holds its bytes; the next line moves them into the datagram.
  const TRelayMac mac = RelayMac(relay_secret, header, sealed.datagram);
  std::string datagram = std::move(header);
  datagram.append(mac.begin(), mac.end());
  datagram += sealed.datagram;
  return {EPrivateSeal::Sealed, std::move(datagram)};
}

// Relies on the kinds being numbered without gaps from Message to PathResponse: 0 and 7 are
// refused. A kind added after the last needs the upper bound moved here and a case in OpenPrivate.
bool KnownKind(std::uint8_t kind) {
  return kind >= static_cast<std::uint8_t>(EPrivateKind::Message) &&
         kind <= static_cast<std::uint8_t>(EPrivateKind::PathResponse);
}

}  // namespace

bool KnownMessageForm(char form) {
  // Made unsigned first: where char is signed, the byte 0xFF would be -1 and pass the comparison.
  return static_cast<std::uint8_t>(form) <= 1;
}

TPrivateSealed SealPrivateMessage(TPrivateChannel& channel, std::string_view own_id,
                                  const TRelaySecret& relay_secret, EMessageForm form,
                                  std::string_view text) {
  // "hi" to all is sealed as the three bytes 01 68 69.
  std::string plaintext(1, static_cast<char>(form));
  plaintext += text;
  return Seal(channel, own_id, relay_secret, EPrivateKind::Message, plaintext);
}

TPrivateSealed SealPrivateHello(TPrivateChannel& channel, std::string_view own_id,
                                const TRelaySecret& relay_secret) {
  return Seal(channel, own_id, relay_secret, EPrivateKind::Hello, {});
}

TPrivateSealed SealPrivate(TPrivateChannel& channel, std::string_view own_id,
                           const TRelaySecret& relay_secret, EPrivateKind kind,
                           std::string_view body) {
  // The body is not checked here, so the caller must meet what OpenPrivate asks of the kind:
  // exactly kPathToken bytes for a path challenge or response, a leading form byte for a Message.
  return Seal(channel, own_id, relay_secret, kind, body);
}

TPrivateOpened OpenPrivate(std::string_view datagram, const TChannelLookup& lookup) {
  TPrivateOpened out;
  // Moves out away with whatever was filled so far, so its result must be returned at once and out
  // not used afterwards.
  const auto refuse = [&out](EPrivateOpen why) {
    out.status = why;
    return std::move(out);
  };
  TParts parts;
  const EParse parsed = Parse(datagram, parts);
  if (parsed == EParse::NotPrivate) return refuse(EPrivateOpen::NotPrivate);
  if (parsed == EParse::BadLayout) return refuse(EPrivateOpen::BadLayout);
  out.sender = parts.id;
  if (parsed == EParse::ShortHeader) return refuse(EPrivateOpen::Truncated);
  // A kind this client does not know is named as such even when short: a newer kind may be.
  if (!KnownKind(parts.kind)) return refuse(EPrivateOpen::BadKind);
  if (parsed == EParse::ShortSealed) return refuse(EPrivateOpen::Truncated);
  // Known from here on, so that the caller can tell what an unknown sender's datagram was.
  out.kind = static_cast<EPrivateKind>(parts.kind);
  TPrivateChannel* channel = lookup(parts.id);
  if (!channel) return refuse(EPrivateOpen::UnknownSender);
  // Success records the counter in the replay window. A datagram refused below for its plaintext
  // has therefore used its counter, and a second copy of it comes back as Replayed.
  const TOpened opened = channel->Open(parts.sealed, parts.header);
  switch (opened.status) {
    case EOpen::Opened:
      break;
    case EOpen::Truncated:  // Parse lets no datagram this short through
      return refuse(EPrivateOpen::Truncated);
    case EOpen::BadAuth:
      return refuse(EPrivateOpen::BadAuth);
    case EOpen::Replayed:
      return refuse(EPrivateOpen::Replayed);
    case EOpen::TooOld:
      return refuse(EPrivateOpen::TooOld);
  }
  // Authenticated, so the peer sent it as it is: a plaintext that breaks its kind is a fault of
  // the peer's, refused all the same.
  const std::string_view plain = opened.plaintext;
  switch (out.kind) {
    case EPrivateKind::Hello:
      return plain.empty() ? std::move(out) : refuse(EPrivateOpen::BadLayout);
    case EPrivateKind::PathChallenge:
    case EPrivateKind::PathResponse:
      if (plain.size() != kPathToken) return refuse(EPrivateOpen::BadLayout);
      out.text = plain;
      return out;
    // Passed on as they are, even when empty: checking the body is left to the layer that laid it
    // out.
    case EPrivateKind::Ack:
    case EPrivateKind::Numbered:
      out.text = plain;
      return out;
    case EPrivateKind::Message:
      break;
  }
  // The empty check must come first, as it guards plain[0]. A form byte with no text after it is
  // accepted and gives an empty text.
  if (plain.empty() || !KnownMessageForm(plain[0])) return refuse(EPrivateOpen::BadLayout);
  out.form = static_cast<EMessageForm>(plain[0]);
  out.text = plain.substr(1);
  return out;
}

// Names the sender even when the datagram is cut short after the mark. The name is only a claim
// until RelayProofValid passes with that user's secret, and the view lives no longer than the
// datagram.
std::optional<std::string_view> SenderOfPrivate(std::string_view datagram) {
  TParts parts;
  const EParse parsed = Parse(datagram, parts);
  if (parsed == EParse::NotPrivate || parsed == EParse::BadLayout) return std::nullopt;
  return parts.id;
}

bool RelayProofValid(std::string_view datagram, const TRelaySecret& relay_secret) {
  TParts parts;
  if (Parse(datagram, parts) != EParse::Parsed) return false;
  const TRelayMac mac = RelayMac(relay_secret, parts.header, parts.sealed);
  // Compares in constant time, so the time taken does not tell how many bytes matched. It reads
  // exactly 16 bytes from each side, so a change to kRelayMacBytes needs another comparison here.
  return crypto_verify_16(mac.data(), Bytes(parts.mac)) == 0;
}

std::optional<std::uint64_t> PrivateCounterOf(std::string_view datagram) {
  TParts parts;
  if (Parse(datagram, parts) != EParse::Parsed) return std::nullopt;
  static_assert(kCounterBytes == 8);
  // Parsed guarantees at least kSealOverhead bytes here, so the eight of the counter are present.
  // Nothing has authenticated them at this point.
  return GetU64(parts.sealed);
}

TRelaySecret NewRelaySecret() {
  EnsureSodium();
  TRelaySecret secret{};
  randombytes_buf(secret.data(), secret.size());
  return secret;
}

TPathToken NewPathToken() {
  EnsureSodium();
  TPathToken token{};
  randombytes_buf(token.data(), token.size());
  return token;
}
