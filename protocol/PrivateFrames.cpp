/*
 * Turns the private-chat payloads into bytes and back. The offer and the client's key are both one
 * version byte before a fixed-size body, so one pair of templates writes and checks them. The keys
 * list has a count and entries of varying length, so it is walked entry by entry. Each reader
 * returns a status beside its data, and callers must look at the status first. Writer and reader
 * of the keys list share the same count, id and duplicate rules.
 */
#include "PrivateFrames.h"

#include <algorithm>
#include <set>

#include "UserId.h"

namespace {

// The order key, identity, signature is the wire layout; ReadSignedKey cuts at the same offsets,
// so the two must change together.
std::string SignedKeyBytes(const TSignedKey& k) {
  std::string out(k.key.begin(), k.key.end());
  out.append(k.identity.begin(), k.identity.end());
  out.append(k.signature.begin(), k.signature.end());
  return out;
}

// Needs at least kSignedKeyBytes bytes: copy_n checks nothing, so both callers establish the size
// first.
TSignedKey ReadSignedKey(std::string_view bytes) {
  TSignedKey k;
  auto at = bytes.begin();
  std::copy_n(at, kWireKeyBytes, k.key.begin());
  std::copy_n(at + kWireKeyBytes, kWireIdentityBytes, k.identity.begin());
  std::copy_n(at + kWireKeyBytes + kWireIdentityBytes, kWireSignatureBytes, k.signature.begin());
  return k;
}

// Every key, and every identity, under one id at most.
class TKeyOwners {
 public:
  // A repeated key skips recording the identity. That half-done state does no harm, because both
  // callers give up at the first false.
  bool Fresh(const TSignedKey& k) {
    return keys_.insert(k.key).second && identities_.insert(k.identity).second;
  }

 private:
  std::set<TWireKey> keys_;
  std::set<TWireIdentity> identities_;
};

template <std::size_t N>
std::string Versioned(const std::array<unsigned char, N>& bytes) {
  std::string out(1, static_cast<char>(kPrivateVersion));
  out.append(bytes.begin(), bytes.end());
  return out;
}

// The bytes after the version, or the reason there are none. The version is read first so that
// a later version, which may be longer, is named as such.
template <std::size_t N>
EPrivateFrame ReadVersioned(std::string_view payload, std::array<unsigned char, N>& out) {
  if (payload.empty()) return EPrivateFrame::WrongSize;
  if (static_cast<unsigned char>(payload[0]) != kPrivateVersion) return EPrivateFrame::BadVersion;
  // One version byte plus the body: 33 bytes for an offer, 129 for a key.
  if (payload.size() != 1 + N) return EPrivateFrame::WrongSize;
  std::copy(payload.begin() + 1, payload.end(), out.begin());
  return EPrivateFrame::Read;
}

}  // namespace

std::string_view PrivateFrameFaultText(EPrivateFrame fault) {
  switch (fault) {
    case EPrivateFrame::Read:
      return "well formed";
    case EPrivateFrame::WrongSize:
      return "wrong size";
    case EPrivateFrame::BadVersion:
      return "unknown version";
    case EPrivateFrame::NoCount:
      return "no count";
    case EPrivateFrame::TooManyKeys:
      return "more keys than the bound";
    case EPrivateFrame::BadIdLength:
      return "id length out of range";
    case EPrivateFrame::BadId:
      return "id no login can hold";
    case EPrivateFrame::DuplicateId:
      return "id listed twice";
    case EPrivateFrame::DuplicateKey:
      return "key listed under two ids";
    case EPrivateFrame::Truncated:
      return "ends inside an entry";
    case EPrivateFrame::TrailingBytes:
      return "bytes after the last entry";
  }
  return "unknown fault";
}

std::string PrivateOfferPayload(const TRelaySecret& secret) {
  return Versioned(secret);
}

TOfferRead ReadPrivateOffer(std::string_view payload) {
  TOfferRead read;
  read.status = ReadVersioned(payload, read.secret);
  if (read.status != EPrivateFrame::Read) read.secret = {};
  return read;
}

std::string PrivateKeyPayload(const TSignedKey& key) {
  return static_cast<char>(kPrivateVersion) + SignedKeyBytes(key);
}

std::string PrivateKeyFrame(std::string_view own_id, const TSignedKey& key) {
  const std::string payload = PrivateKeyPayload(key);
  TPacketHeader h;
  h.Cmd = CMD_PRIVATE_KEY;
  h.SetUserID(own_id);
  h.DataSize = static_cast<std::int32_t>(payload.size());
  const TRawHeader raw = EncodeHeader(h);
  return std::string(raw.begin(), raw.end()) + payload;
}

TKeyRead ReadPrivateKey(std::string_view payload) {
  TKeyRead read;
  std::array<unsigned char, kSignedKeyBytes> bytes{};
  read.status = ReadVersioned(payload, bytes);
  if (read.status == EPrivateFrame::Read)
    read.signed_key = ReadSignedKey({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  return read;
}

std::optional<std::string> PrivateKeysPayload(const std::vector<TPeerKey>& keys) {
  if (keys.size() > kMaxPrivateKeys) return std::nullopt;
  // Holds views into the ids of keys, which outlive it, so no id is copied.
  std::set<std::string_view> seen;
  TKeyOwners owners;
  std::string out;
  // High byte first: 1,001 entries are 0x03E9 and go out as 0x03, 0xE9.
  out += static_cast<char>(keys.size() >> 8);
  out += static_cast<char>(keys.size() & 0xFF);
  for (const TPeerKey& k : keys) {
    if (!IsUserId(k.id) || !seen.insert(k.id).second || !owners.Fresh(k.signed_key))
      return std::nullopt;
    out += static_cast<char>(k.id.size());
    out += k.id;
    out += SignedKeyBytes(k.signed_key);
  }
  return out;
}

TKeysRead ReadPrivateKeys(std::string_view payload) {
  // Returns a new result with an empty list, so entries already read are not handed out with a
  // fault.
  const auto fail = [](EPrivateFrame why) { return TKeysRead{why, {}}; };
  if (payload.size() < kPrivateKeysCountBytes) return fail(EPrivateFrame::NoCount);
  // The casts to unsigned char matter where char is signed: 0xE9 would otherwise widen to a
  // negative number and spoil the count.
  const std::size_t count = std::size_t{static_cast<unsigned char>(payload[0])} << 8 |
                            static_cast<unsigned char>(payload[1]);
  // Two bytes can announce up to 65,535 entries, so the bound is checked before memory is reserved
  // for them.
  if (count > kMaxPrivateKeys) return fail(EPrivateFrame::TooManyKeys);
  TKeysRead read;
  read.keys.reserve(count);
  std::set<std::string_view> seen;
  TKeyOwners owners;
  std::size_t at = kPrivateKeysCountBytes;
  for (std::size_t i = 0; i < count; ++i) {
    // Guards the read of the length byte when the payload ends exactly between two entries.
    if (at == payload.size()) return fail(EPrivateFrame::Truncated);
    const std::size_t length = static_cast<unsigned char>(payload[at++]);
    if (length == 0 || length > kUserIdMax) return fail(EPrivateFrame::BadIdLength);
    // The subtraction cannot wrap, as at is at most the payload's size here. An id of 5 bytes
    // needs 5 + 128 = 133 more.
    if (payload.size() - at < length + kSignedKeyBytes) return fail(EPrivateFrame::Truncated);
    const std::string_view id = payload.substr(at, length);
    if (!IsUserId(id)) return fail(EPrivateFrame::BadId);
    // The views in seen point into payload, not into the entries, so they stay valid while the
    // list is built.
    if (!seen.insert(id).second) return fail(EPrivateFrame::DuplicateId);
    TPeerKey& entry = read.keys.emplace_back();
    entry.id = id;
    entry.signed_key = ReadSignedKey(payload.substr(at + length, kSignedKeyBytes));
    if (!owners.Fresh(entry.signed_key)) return fail(EPrivateFrame::DuplicateKey);
    at += length + kSignedKeyBytes;
  }
  if (at != payload.size()) return fail(EPrivateFrame::TrailingBytes);
  return read;
}
