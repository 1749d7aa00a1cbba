#include "PrivateFrames.h"

#include <algorithm>
#include <set>

#include "UserId.h"

namespace {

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

std::string PrivateKeyPayload(const TWireKey& key) {
  return Versioned(key);
}

std::string PrivateKeyFrame(std::string_view own_id, const TWireKey& key) {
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
  read.status = ReadVersioned(payload, read.key);
  if (read.status != EPrivateFrame::Read) read.key = {};
  return read;
}

std::optional<std::string> PrivateKeysPayload(const std::vector<TPeerKey>& keys) {
  if (keys.size() > kMaxPrivateKeys) return std::nullopt;
  std::set<std::string_view> seen;
  std::string out;
  out += static_cast<char>(keys.size() >> 8);
  out += static_cast<char>(keys.size() & 0xFF);
  for (const TPeerKey& k : keys) {
    if (!IsUserId(k.id) || !seen.insert(k.id).second) return std::nullopt;
    out += static_cast<char>(k.id.size());
    out += k.id;
    out.append(k.key.begin(), k.key.end());
  }
  return out;
}

TKeysRead ReadPrivateKeys(std::string_view payload) {
  const auto fail = [](EPrivateFrame why) { return TKeysRead{why, {}}; };
  if (payload.size() < kPrivateKeysCountBytes) return fail(EPrivateFrame::NoCount);
  const std::size_t count = std::size_t{static_cast<unsigned char>(payload[0])} << 8 |
                            static_cast<unsigned char>(payload[1]);
  if (count > kMaxPrivateKeys) return fail(EPrivateFrame::TooManyKeys);
  TKeysRead read;
  read.keys.reserve(count);
  std::set<std::string_view> seen;
  std::size_t at = kPrivateKeysCountBytes;
  for (std::size_t i = 0; i < count; ++i) {
    if (at == payload.size()) return fail(EPrivateFrame::Truncated);
    const std::size_t length = static_cast<unsigned char>(payload[at++]);
    if (length == 0 || length > kUserIdMax) return fail(EPrivateFrame::BadIdLength);
    if (payload.size() - at < length + kWireKeyBytes) return fail(EPrivateFrame::Truncated);
    const std::string_view id = payload.substr(at, length);
    if (!IsUserId(id)) return fail(EPrivateFrame::BadId);
    if (!seen.insert(id).second) return fail(EPrivateFrame::DuplicateId);
    TPeerKey& entry = read.keys.emplace_back();
    entry.id = id;
    std::copy_n(payload.begin() + at + length, kWireKeyBytes, entry.key.begin());
    at += length + kWireKeyBytes;
  }
  if (at != payload.size()) return fail(EPrivateFrame::TrailingBytes);
  return read;
}
