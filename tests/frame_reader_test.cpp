/*
 * Checks that the frame reader finds the same packets however receives cut the stream, and that
 * lengths announced by the server limit neither memory nor receive sizes on their own. Each test
 * builds bytes with Frame or LengthPrefixed and serves them through a scripted stream. ReadAll
 * collects the packets, while tests that look at the payload or an exception call Next themselves.
 * A stream only moves forward, so each read starts with a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "FakeServer.h"
#include "FrameReader.h"

namespace {

// Serves a byte string in receives of at most `chunk` bytes and records the sizes asked for.
struct TScriptedStream {
  TScriptedStream(std::string b, std::size_t c) : bytes(std::move(b)), chunk(c) {}
  std::string bytes;
  std::size_t chunk;
  std::size_t pos = 0;
  std::vector<std::size_t> asked;

  // Returns 0 once pos reaches the end, which the reader takes as a closed stream; a chunk of 0
  // would look the same at once. pos never passes bytes.size(), so the subtraction cannot wrap.
  std::size_t operator()(void* p, std::size_t n) {
    asked.push_back(n);
    const std::size_t k = std::min({n, chunk, bytes.size() - pos});
    std::memcpy(p, bytes.data() + pos, k);
    pos += k;
    return k;
  }
};

struct TRead {
  int cmd;
  std::string payload;
  bool operator==(const TRead&) const = default;
};

std::vector<TRead> ReadAll(TScriptedStream& s) {
  // By reference, so that the caller can inspect pos and asked after the read.
  TFrameReader reader(std::ref(s));
  std::vector<TRead> out;
  TPacketHeader h;
  std::string payload;
  while (reader.Next(h, payload)) out.push_back({h.Cmd, payload});
  return out;
}

// A header length of -1 says that the real length follows as four big-endian bytes. n is
// independent of the payload's size, so a test can announce more than it sends.
std::string LengthPrefixed(std::int32_t n, const std::string& payload) {
  std::uint8_t be[4];
  PutInt32BE(be, n);
  return Frame(17, -1, std::string(be, be + 4) + payload);
}

TEST(FrameReader, SplitsTheStreamWhateverTheSegmentSizes) {
  const std::string stream = Frame(16, 0) + Frame(1, 5, "xxxxx") + Frame(17, 3, "a\r\n") +
                             LengthPrefixed(5, "hello") + LengthPrefixed(0, "") + Frame(0, 0);
  // The empty payload after "hello" also shows that nothing stale stays in the reused string.
  const std::vector<TRead> expected = {{16, ""},      {1, "xxxxx"}, {17, "a\r\n"},
                                       {17, "hello"}, {17, ""},     {0, ""}};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    TScriptedStream s{stream, chunk};
    EXPECT_EQ(ReadAll(s), expected) << "segments of " << chunk;
  }
}

TEST(FrameReader, UnfinishedFrameAtTheEndIsDropped) {
  // Cut in turn: the header (10 of 16 bytes), the payload (2 of 4) and the length prefix (2 of 4).
  for (const std::string& stream :
       {Frame(16, 0).substr(0, 10), Frame(17, 4, "ab"), Frame(17, -1, std::string("\0\0", 2))}) {
    TScriptedStream s{Frame(16, 0) + stream, 3};
    EXPECT_EQ(ReadAll(s), (std::vector<TRead>{{16, ""}}));
  }
}

TEST(FrameReader, UntrustedLengthsReadNoPayload) {
  for (const std::string& stream :
       {Frame(17, -2, "zz"), LengthPrefixed(-5, "zz"),
        Frame(17, static_cast<std::int32_t>(kMaxPayloadSize + 1), "zz")}) {
    // The extra bytes would end up in payload if the reader went on past a refused length.
    TScriptedStream s{stream + std::string(64, 'z'), 64};
    TFrameReader reader(std::ref(s));
    TPacketHeader h;
    std::string payload;
    EXPECT_THROW(reader.Next(h, payload), EUntrustedStream);
    EXPECT_TRUE(payload.empty());
  }
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // A period of 23 divides no power of two, so a lost or repeated 4096-byte block shifts the
  // letters by 2 and shows.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(FrameReader, PayloadsUpToTheBoundAreReadWhole) {
  for (std::size_t size : {kPayloadFirstReserve, kPayloadFirstReserve + 1,
                           static_cast<std::size_t>(kMaxPayloadSize)}) {
    const std::string body = Pattern(size);
    TScriptedStream s{Frame(17, static_cast<std::int32_t>(size), body) + Frame(16, 0), 1 << 20};
    EXPECT_EQ(ReadAll(s), (std::vector<TRead>{{17, body}, {16, ""}})) << size << " bytes";
  }
}

// A hostile server announces the largest length and sends a little: the buffer follows what
// arrived, not what was announced.
TEST(FrameReader, AnnouncedLengthIsNotAllocatedBeforeTheBytesArrive) {
  const auto max = static_cast<std::int32_t>(kMaxPayloadSize);
  struct TCase {
    std::string header;
    std::size_t sent;
  };
  // With 64 KiB reserved first, the last case sends 196,613 bytes: doubling stops at 262,144,
  // under the bound of 393,226.
  const TCase cases[] = {
      {Frame(17, max), 100},
      {LengthPrefixed(max, ""), 100},
      {Frame(17, max), kPayloadFirstReserve},
      {Frame(17, max), 3 * kPayloadFirstReserve + 5},
  };
  for (const TCase& c : cases) {
    TScriptedStream s{c.header + Pattern(c.sent), 4096};
    TFrameReader reader(std::ref(s));
    TPacketHeader h;
    std::string payload;
    EXPECT_FALSE(reader.Next(h, payload));
    EXPECT_EQ(s.pos, s.bytes.size());
    // Doubling from the first reservation, each time the bytes that arrived fill the buffer.
    EXPECT_LE(payload.capacity(), std::max(kPayloadFirstReserve, 2 * c.sent))
        << c.sent << " bytes sent";
  }
}

TEST(FrameReader, LargePayloadIsReadInBoundedReceives) {
  const std::string big(100000, 'q');
  // Serves up to 1 MiB at a time, so only the reader itself keeps its requests small.
  TScriptedStream s{Frame(17, static_cast<std::int32_t>(big.size()), big) + Frame(16, 0), 1 << 20};
  EXPECT_EQ(ReadAll(s), (std::vector<TRead>{{17, big}, {16, ""}}));
  EXPECT_LE(*std::max_element(s.asked.begin(), s.asked.end()), kRecvChunk);
}

}  // namespace
