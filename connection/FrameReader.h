// Splits the server's byte stream into frames: 16 header bytes, then the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "uP2PCommon.h"

// Largest payload the client accepts. Beyond it the stream is not trusted any more, which
// keeps memory bounded whatever the server sends.
inline constexpr std::int64_t kMaxPayloadSize = 16 * 1024 * 1024;
// Largest single receive.
inline constexpr std::size_t kRecvChunk = 32768;
// A payload's buffer starts at most this large and doubles each time the bytes that arrived fill
// it, so a length that is announced but never sent costs this much, not the announced size. 64 KiB
// holds a set of about 1,800 users (36 bytes each at most) in a single allocation.
inline constexpr std::size_t kPayloadFirstReserve = 64 * 1024;

// The stream announced a length the client will not read (negative, or above the bound).
class EUntrustedStream : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFrameReader {
 public:
  // Receives up to n bytes into p; returns 0 at the end of the stream; throws on failure.
  using TRecv = std::function<std::size_t(void* p, std::size_t n)>;

  explicit TFrameReader(TRecv recv);

  // Reads the next whole frame into header and payload (the payload's buffer grows with the
  // bytes received, up to the announced size). Returns false at the end of the stream, dropping
  // the bytes of an unfinished frame.
  // Throws EUntrustedStream before reading any payload of a frame with an unusable length.
  bool Next(TPacketHeader& header, std::string& payload);

 private:
  // Makes at least n bytes available in the buffer; false at the end of the stream.
  bool Fill(std::size_t n);
  const std::uint8_t* Take(std::size_t n);
  bool ReadPayload(std::int64_t size, std::string& payload);

  TRecv recv_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};
