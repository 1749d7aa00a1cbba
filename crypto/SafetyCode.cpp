#include "SafetyCode.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "Sodium.h"

namespace {

// Names the use of the hash, so that the code is no other hash anyone computes of the same keys.
constexpr std::string_view kContext = "p2p-chat safety code 2";

constexpr std::size_t kBytesPerGroup = 8;

constexpr std::uint64_t GroupValues() {
  std::uint64_t n = 1;
  for (std::size_t i = 0; i < kSafetyCodeGroupDigits; ++i) n *= 10;
  return n;
}

}  // namespace

std::string SafetyCode(const TPublicKey& a, const TPublicKey& b) {
  EnsureSodium();
  // Sorted, so that both sides hash the same bytes whoever is "a".
  const TPublicKey& low = std::min(a, b);
  const TPublicKey& high = std::max(a, b);
  std::array<unsigned char, kSafetyCodeGroups * kBytesPerGroup> hash{};
  static_assert(hash.size() >= crypto_generichash_BYTES_MIN &&
                hash.size() <= crypto_generichash_BYTES_MAX);
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, hash.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(kContext.data()),
                            kContext.size());
  crypto_generichash_update(&state, low.data(), low.size());
  crypto_generichash_update(&state, high.data(), high.size());
  crypto_generichash_final(&state, hash.data(), hash.size());

  // Each group is 8 bytes of the hash read as a little-endian number, modulo 100,000, written
  // with its leading zeros. 2^64 is not a multiple of 100,000, so some groups are likelier than
  // others, but by at most one part in 2^64 / 100,000 (about 1.8e14): nothing an attacker can
  // use.
  std::string code;
  for (std::size_t g = 0; g < kSafetyCodeGroups; ++g) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < kBytesPerGroup; ++i)
      v |= std::uint64_t{hash[g * kBytesPerGroup + i]} << (8 * i);
    v %= GroupValues();
    std::string group(kSafetyCodeGroupDigits, '0');
    for (auto d = group.rbegin(); d != group.rend(); ++d, v /= 10)
      *d = static_cast<char>('0' + v % 10);
    if (g > 0) code += ' ';
    code += group;
  }
  return code;
}
