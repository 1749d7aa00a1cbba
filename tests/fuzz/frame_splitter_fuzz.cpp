// The server's frame splitter against a hostile client's stream. The input is a cut pattern (see
// TCuts) and the stream. Fed whole, and fed in the pieces the pattern gives (empty ones
// included), the splitter must yield the frames and the end a plain reading of the stream finds.
#include <string>
#include <vector>

#include "FrameSplitter.h"
#include "FuzzSupport.h"

namespace {

struct TResult {
  std::vector<std::string> frames;  // header bytes and payload, as on the wire
  bool bad_size = false;
  std::int32_t bad_value = 0;
  bool operator==(const TResult&) const = default;
};

// Frames of 16 header bytes and as many payload bytes as the little-endian length at 12 says;
// a length below 0 or above the bound ends the stream; an unfinished frame waits for more.
TResult Reference(std::string_view s) {
  TResult r;
  std::size_t pos = 0;
  while (s.size() - pos >= kHeaderSize) {
    const auto size = static_cast<std::int32_t>(Le32(s.data() + pos + 12));
    if (size < 0 || size > kMaxClientPayload) {
      r.bad_size = true;
      r.bad_value = size;
      break;
    }
    const std::size_t total = kHeaderSize + static_cast<std::size_t>(size);
    if (s.size() - pos < total) break;
    r.frames.emplace_back(s.substr(pos, total));
    pos += total;
  }
  return r;
}

// Takes every frame the splitter has; false once it refused a size.
bool Drain(TFrameSplitter& splitter, TResult& r) {
  TClientFrame f;
  for (;;) {
    switch (splitter.Next(f)) {
      case TFrameSplitter::ENext::Frame: {
        const TRawHeader raw = EncodeHeader(f.header);
        r.frames.push_back(std::string(raw.begin(), raw.end()) + f.payload);
        break;
      }
      case TFrameSplitter::ENext::NeedMore:
        return true;
      case TFrameSplitter::ENext::BadSize:
        r.bad_size = true;
        r.bad_value = splitter.BadSizeValue();
        return false;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TCuts cuts(data, size);
  const std::string_view stream = cuts.Stream();
  const TResult expected = Reference(stream);

  TResult whole;
  TFrameSplitter one;
  one.Append(stream.data(), stream.size());
  Drain(one, whole);
  FUZZ_CHECK(whole == expected);

  TResult pieces;
  TFrameSplitter many;
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t n = std::min(cuts.Next(), stream.size() - pos);
    many.Append(stream.data() + pos, n);
    pos += n;
    if (!Drain(many, pieces)) break;
  }
  FUZZ_CHECK(pieces == expected);
  return 0;
}
