/*
 * Collects received bytes and cuts them into frames, each a fixed-size header followed by DataSize
 * bytes of payload. Next moves pos_ only past a whole frame, so after NeedMore the same header is
 * decoded again once more bytes are there.
 */
#include "FrameSplitter.h"

#include <algorithm>

void TFrameSplitter::Append(const char* data, std::size_t n) {
  buf_.erase(0, pos_);
  pos_ = 0;
  buf_.append(data, n);
}

TFrameSplitter::ENext TFrameSplitter::Next(TClientFrame& out) {
  if (buf_.size() - pos_ < kHeaderSize) return ENext::NeedMore;
  TRawHeader raw{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(buf_.data() + pos_), kHeaderSize, raw.begin());
  const TPacketHeader header = DecodeHeader(raw);
  // Checked before the cast below, which would turn a negative size into a huge one.
  if (header.DataSize < 0 || header.DataSize > kMaxClientPayload) {
    bad_size_ = header.DataSize;
    return ENext::BadSize;
  }
  const std::size_t total = kHeaderSize + static_cast<std::size_t>(header.DataSize);
  if (buf_.size() - pos_ < total) return ENext::NeedMore;
  out.header = header;
  out.payload.assign(buf_, pos_ + kHeaderSize, total - kHeaderSize);
  pos_ += total;
  return ENext::Frame;
}
