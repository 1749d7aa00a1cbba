// The client's frame reader against a hostile server's stream. The input is a cut pattern (see
// TCuts; its flag makes the source fail at the end instead of closing) and the stream, served in
// receives of those sizes. The frames read must be those a plain reading of the whole stream
// finds, no receive asks for more than its bound, and the payload's buffer follows the bytes that
// arrived, not the lengths announced.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FrameReader.h"
#include "FuzzSupport.h"

namespace {

enum class EEnd { Closed, Failed, Untrusted };

struct TFrame {
  std::string header;
  std::string payload;
  bool operator==(const TFrame&) const = default;
};

struct TResult {
  std::vector<TFrame> frames;
  EEnd end = EEnd::Closed;
  bool operator==(const TResult&) const = default;
};

struct ESourceFailed {};

// The frame format read from the whole stream at once: 16 header bytes with the little-endian
// length at 12; -1 means a big-endian length follows; a length below 0 or above the bound is
// refused before any payload; a frame cut short by the end is dropped.
TResult Reference(std::string_view s, EEnd at_end) {
  TResult r;
  r.end = at_end;
  std::size_t pos = 0;
  for (;;) {
    if (s.size() - pos < kHeaderSize) return r;
    TFrame f{std::string(s.substr(pos, kHeaderSize)), {}};
    pos += kHeaderSize;
    std::int64_t size = static_cast<std::int32_t>(Le32(f.header.data() + 12));
    if (size == -1) {
      if (s.size() - pos < 4) return r;
      size = static_cast<std::int32_t>(Be32(s.data() + pos));
      pos += 4;
    }
    if (size < 0 || size > kMaxPayloadSize) {
      r.end = EEnd::Untrusted;
      return r;
    }
    if (s.size() - pos < static_cast<std::size_t>(size)) return r;
    f.payload = s.substr(pos, static_cast<std::size_t>(size));
    pos += static_cast<std::size_t>(size);
    r.frames.push_back(std::move(f));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TCuts cuts(data, size);
  const std::string_view stream = cuts.Stream();
  const bool fail_at_end = cuts.Flag();

  std::size_t pos = 0;
  TFrameReader reader([&](void* p, std::size_t n) -> std::size_t {
    FUZZ_CHECK(n > 0 && n <= kRecvChunk);
    if (pos == stream.size()) {
      if (fail_at_end) throw ESourceFailed{};
      return 0;
    }
    const std::size_t k = std::min({n, std::max<std::size_t>(cuts.Next(), 1), stream.size() - pos});
    std::memcpy(p, stream.data() + pos, k);
    pos += k;
    return k;
  });

  // Doubling from the first reservation, each time the bytes that arrived fill the buffer.
  const std::size_t capacity_bound = std::max(kPayloadFirstReserve, 2 * stream.size());
  TResult got;
  TPacketHeader h;
  std::string payload;
  try {
    while (reader.Next(h, payload)) {
      FUZZ_CHECK(payload.capacity() <= capacity_bound);
      const TRawHeader raw = EncodeHeader(h);
      got.frames.push_back({std::string(raw.begin(), raw.end()), payload});
    }
    got.end = EEnd::Closed;
  } catch (const EUntrustedStream&) {
    got.end = EEnd::Untrusted;
  } catch (const ESourceFailed&) {
    got.end = EEnd::Failed;
  }
  FUZZ_CHECK(payload.capacity() <= capacity_bound);
  FUZZ_CHECK(got == Reference(stream, fail_at_end ? EEnd::Failed : EEnd::Closed));
  return 0;
}
