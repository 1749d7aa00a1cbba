// Helpers shared by the fuzz targets: a failed check, and the cut pattern that decides in which
// pieces a byte stream is delivered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// A failed check is reported like any crash: libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// The first input byte holds a flag (bit 7), a fill mark (bits 3-6 all set) and the number of
// piece sizes that follow (bits 0-2); those bytes are the sizes of the pieces, used in turn. No
// sizes, or only zeros, means the stream comes in one piece. What remains of the input is the
// stream; with the fill mark it is repeated up to kFilledStream bytes, so that frames larger than
// an input are reached. The mark is one pattern of four bits so that most inputs stay small and
// fast.
class TCuts {
 public:
  static constexpr std::size_t kWhole = SIZE_MAX;
  // Just past the frame reader's first payload reservation (64 KiB) and the server's payload
  // bound (64 KiB): enough to reach the code beyond them, small enough to keep filled inputs,
  // which the fuzzer favours, from slowing the run down.
  static constexpr std::size_t kFilledStream = 80 * 1024;

  TCuts(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    flag_ = (data[0] & 0x80) != 0;
    count_ = data[0] & 7;
    if (count_ > size - 1) count_ = size - 1;
    sizes_ = data + 1;
    bool any = false;
    for (std::size_t i = 0; i < count_; ++i) any = any || sizes_[i] != 0;
    if (!any) count_ = 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1 + count_),
                                size - 1 - count_);
    stream_ = rest;
    if ((data[0] & 0x78) == 0x78 && !rest.empty()) {
      // Doubling: a few appends, not one per copy of a short input.
      stream_.reserve(kFilledStream);
      while (stream_.size() < kFilledStream)
        stream_.append(stream_, 0, std::min(stream_.size(), kFilledStream - stream_.size()));
    }
  }

  bool Flag() const { return flag_; }
  std::string_view Stream() const { return stream_; }
  // The size of the next piece, 0 to 255, or kWhole.
  std::size_t Next() {
    if (count_ == 0) return kWhole;
    const std::size_t n = sizes_[next_];
    next_ = (next_ + 1) % count_;
    return n;
  }

 private:
  bool flag_ = false;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  const std::uint8_t* sizes_ = nullptr;
  std::string stream_;
};

inline std::uint32_t Le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(p[i])} << (8 * i);
  return v;
}

inline std::uint32_t Be32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}
