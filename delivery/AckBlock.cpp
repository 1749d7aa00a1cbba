/*
 * Writes and reads the body of an acknowledgement. Both directions share one fixed length for upto
 * and the held bits, and whatever follows is the skipped list, whose count comes from the body's
 * length alone.
 */
#include "AckBlock.h"

#include <algorithm>

#include "LittleEndian.h"

namespace {

constexpr std::size_t kHeldBytes = kAckWindow / 8;
constexpr std::size_t kFixedBytes = 8 + kHeldBytes;

}  // namespace

std::string EncodeAck(const TAckBlock& ack) {
  std::string out;
  out.reserve(kFixedBytes + 8 * ack.skipped.size());
  PutU64(out, ack.upto);
  for (std::size_t byte = 0; byte < kHeldBytes; ++byte) {
    unsigned bits = 0;
    for (std::size_t bit = 0; bit < 8; ++bit)
      if (ack.held[byte * 8 + bit]) bits |= 1u << bit;
    out += static_cast<char>(bits);
  }
  for (const std::uint64_t n : ack.skipped) PutU64(out, n);
  return out;
}

std::optional<TAckBlock> DecodeAck(std::string_view body) {
  // The first test keeps the subtractions after it from wrapping. With a window of 128 the fixed
  // part is 24 bytes, so 40 bytes carry two skipped numbers and 41 are refused.
  if (body.size() < kFixedBytes || (body.size() - kFixedBytes) % 8 != 0 ||
      (body.size() - kFixedBytes) / 8 > kMaxSkipped)
    return std::nullopt;
  TAckBlock ack;
  ack.upto = GetU64(body);
  for (std::size_t byte = 0; byte < kHeldBytes; ++byte) {
    const auto bits = static_cast<unsigned char>(body[8 + byte]);
    for (std::size_t bit = 0; bit < 8; ++bit)
      if (bits & (1u << bit)) ack.held.set(byte * 8 + bit);
  }
  for (std::size_t at = kFixedBytes; at < body.size(); at += 8)
    ack.skipped.push_back(GetU64(body.substr(at)));
  // The sender looks numbers up in it; a peer's list in any other order reads the same.
  std::sort(ack.skipped.begin(), ack.skipped.end());
  return ack;
}
