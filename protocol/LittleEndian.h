// 64-bit numbers as our own datagrams carry them: eight bytes, least significant first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline void PutU64(std::string& out, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The first eight bytes of `in`, which must hold them.
inline std::uint64_t GetU64(std::string_view in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i)
    v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  return v;
}
