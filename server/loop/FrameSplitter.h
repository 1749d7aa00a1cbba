// Cuts a client's byte stream into frames as the bytes arrive, in whatever pieces TCP gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "uP2PCommon.h"

// Clients send one login frame carrying an address text; anything near this size is not a
// client of ours, and the bound keeps each connection's buffer small.
inline constexpr std::int32_t kMaxClientPayload = 64 * 1024;

struct TClientFrame {
  TPacketHeader header;
  std::string payload;
};

class TFrameSplitter {
 public:
  enum class ENext { Frame, NeedMore, BadSize };

  void Append(const char* data, std::size_t n);
  // Takes the next whole frame into out. BadSize: the header announces a negative DataSize or
  // one above kMaxClientPayload; the stream cannot be followed any further.
  ENext Next(TClientFrame& out);
  // The DataSize of the header that Next refused.
  std::int32_t BadSizeValue() const { return bad_size_; }

 private:
  // Bytes before pos_ were taken by Next; they are dropped at the next Append, so many small
  // frames in one read cost one move of the rest, not one each.
  std::string buf_;
  std::size_t pos_ = 0;
  std::int32_t bad_size_ = 0;
};
