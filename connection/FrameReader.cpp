#include "FrameReader.h"

#include <algorithm>
#include <cstring>

TFrameReader::TFrameReader(TRecv recv) : recv_(std::move(recv)), buf_(kRecvChunk) {}

bool TFrameReader::Fill(std::size_t n) {
  if (end_ - begin_ >= n) return true;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ < n) {
    const std::size_t got = recv_(buf_.data() + end_, buf_.size() - end_);
    if (got == 0) return false;
    end_ += got;
  }
  return true;
}

const std::uint8_t* TFrameReader::Take(std::size_t n) {
  const std::uint8_t* p = buf_.data() + begin_;
  begin_ += n;
  return p;
}

bool TFrameReader::ReadPayload(std::int64_t size, std::string& payload) {
  if (size < 0) throw EUntrustedStream("negative payload length");
  if (size > kMaxPayloadSize) throw EUntrustedStream("payload length above the bound");
  const auto total = static_cast<std::size_t>(size);
  payload.resize(std::min(total, kPayloadFirstReserve));
  // Bytes that came with earlier receives go first, the rest straight into the payload.
  std::size_t have = std::min(end_ - begin_, total);
  std::memcpy(payload.data(), Take(have), have);
  while (have < total) {
    // Grow only when full, doubling: the buffer stays within twice what arrived, and each byte
    // is zeroed once however small the pieces the sender sends.
    if (have == payload.size()) payload.resize(std::min(total, 2 * payload.size()));
    const std::size_t want = std::min(payload.size() - have, kRecvChunk);
    const std::size_t got = recv_(payload.data() + have, want);
    if (got == 0) {
      payload.resize(have);
      return false;
    }
    have += got;
  }
  return true;
}

bool TFrameReader::Next(TPacketHeader& header, std::string& payload) {
  // Release the previous payload's memory rather than keep the largest one ever seen.
  std::string().swap(payload);
  if (!Fill(kHeaderSize)) return false;
  TRawHeader raw;
  std::memcpy(raw.data(), Take(kHeaderSize), kHeaderSize);
  header = DecodeHeader(raw);

  std::int64_t size = header.DataSize;
  if (size == -1) {
    if (!Fill(4)) return false;
    size = GetInt32BE(Take(4));
  }
  if (size == 0) return true;
  return ReadPayload(size, payload);
}
