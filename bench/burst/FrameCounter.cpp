/*
 * Splits a byte stream into frames wherever the chunks happen to break: header bytes gather until
 * complete, then the payload is only scanned and counted down.
 */
#include "FrameCounter.h"

#include <algorithm>
#include <cstring>

bool TFrameCounter::Feed(const std::uint8_t* p, std::size_t n) {
  for (;;) {
    if (header_have_ < kHeaderSize) {
      if (n == 0) return true;
      const std::size_t k = std::min(n, kHeaderSize - header_have_);
      std::memcpy(header_.data() + header_have_, p, k);
      header_have_ += k;
      p += k;
      n -= k;
      if (header_have_ < kHeaderSize) return true;
      const TPacketHeader h = DecodeHeader(header_);
      if (h.DataSize < 0) return false;  // the server never sends the long form
      cmd_ = h.Cmd;
      payload_size_ = payload_left_ = static_cast<std::size_t>(h.DataSize);
      lines_ = 0;
    }
    // With an empty payload k is 0 and the frame is reported at once.
    const std::size_t k = std::min(n, payload_left_);
    if (cmd_ == CMD_CONN_INFO_SET) lines_ += static_cast<std::size_t>(std::count(p, p + k, '\n'));
    p += k;
    n -= k;
    payload_left_ -= k;
    if (payload_left_ > 0) return true;  // n is 0: the rest comes later
    header_have_ = 0;
    // Three lines make one user, so 3000 LFs report 1000 users.
    on_frame_(cmd_, payload_size_, lines_ / 3);
  }
}
