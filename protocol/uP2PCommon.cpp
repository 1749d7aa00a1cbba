/*
 * Converts the frame header between its fields and its wire bytes: command at 0, id length at 1,
 * id at 2 to 11, data size little-endian at 12 to 15. The integer helpers shift values instead of
 * copying memory, so the host's byte order plays no part.
 */
#include "uP2PCommon.h"

#include <algorithm>

void TPacketHeader::SetUserID(std::string_view id) {
  const std::size_t n = std::min(id.size(), kUserIdMax);
  // Clears what a longer earlier id left behind, since EncodeHeader sends all ten bytes.
  UserID.fill(0);
  std::copy_n(id.begin(), n, UserID.begin());
  UserIDLength = static_cast<std::uint8_t>(n);
}

std::string TPacketHeader::GetUserID() const {
  // DecodeHeader keeps the length byte as received, so a length of 200 is cut to 10 here to stay
  // inside the array.
  const std::size_t n = std::min<std::size_t>(UserIDLength, kUserIdMax);
  return std::string(UserID.data(), n);
}

void PutInt32LE(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

std::int32_t GetInt32LE(const std::uint8_t* p) {
  std::uint32_t u = 0;
  // From the highest byte down: 02 01 00 00 gives 0x0102, or 258.
  for (int i = 3; i >= 0; --i) u = (u << 8) | p[i];
  return static_cast<std::int32_t>(u);
}

void PutInt32BE(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * (3 - i)));
}

std::int32_t GetInt32BE(const std::uint8_t* p) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | p[i];
  return static_cast<std::int32_t>(u);
}

TRawHeader EncodeHeader(const TPacketHeader& h) {
  TRawHeader raw{};
  raw[0] = h.Cmd;
  raw[1] = h.UserIDLength;
  std::copy(h.UserID.begin(), h.UserID.end(), raw.begin() + 2);
  PutInt32LE(raw.data() + 12, h.DataSize);
  return raw;
}

TPacketHeader DecodeHeader(const TRawHeader& raw) {
  TPacketHeader h;
  h.Cmd = raw[0];
  h.UserIDLength = raw[1];
  std::copy(raw.begin() + 2, raw.begin() + 12, h.UserID.begin());
  h.DataSize = GetInt32LE(raw.data() + 12);
  return h;
}
