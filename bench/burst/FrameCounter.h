// Follows the frames of one server connection as bytes arrive, without keeping payloads:
// it reports each frame's command and, for sets, the payload size and the number of users
// (lines / 3), so a burst of gigabytes of sets costs the load program a scan, not copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "uP2PCommon.h"

class TFrameCounter {
 public:
  // cmd, payload bytes, users listed (sets only; lines counted by their LF).
  using TOnFrame = std::function<void(std::uint8_t cmd, std::size_t bytes, std::size_t users)>;

  explicit TFrameCounter(TOnFrame on_frame) : on_frame_(std::move(on_frame)) {}
  // False when the stream announced a length the load program does not accept.
  bool Feed(const std::uint8_t* p, std::size_t n);

 private:
  TOnFrame on_frame_;
  TRawHeader header_{};
  std::size_t header_have_ = 0;
  std::uint8_t cmd_ = 0;
  std::size_t payload_size_ = 0;
  std::size_t payload_left_ = 0;
  std::size_t lines_ = 0;
};
