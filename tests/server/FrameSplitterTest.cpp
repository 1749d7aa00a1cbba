// Cutting the client's stream into frames, whatever pieces it arrives in.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "FrameSplitter.h"
#include "Wire.h"

namespace {

// Builds client frames as raw bytes and feeds them to the splitter, then checks the wire helpers
// on fixed strings. The size in the header is passed apart from the payload, so a frame can
// announce a length that its bytes do not have. A splitter is used by appending bytes and then
// calling Next until it stops returning frames.
std::string Frame(std::uint8_t cmd, std::int32_t size, const std::string& payload = {}) {
  TPacketHeader h;
  h.Cmd = cmd;
  h.SetUserID("abc");
  h.DataSize = size;
  const TRawHeader raw = EncodeHeader(h);
  return std::string(raw.begin(), raw.end()) + payload;
}

TEST(FrameSplitterTest, SameFramesForEveryPieceSize) {
  const std::string stream = Frame(0, 8, "10.0.0.5") + Frame(7, 0) + Frame(9, 3, "xyz");
  // Runs from one byte at a time up to the whole stream at once, so the cuts fall inside headers,
  // inside payloads and between frames.
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    TFrameSplitter s;
    std::vector<TClientFrame> got;
    TClientFrame f;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      // The last piece may be shorter, and min keeps the read within the stream.
      s.Append(stream.data() + at, std::min(piece, stream.size() - at));
      while (s.Next(f) == TFrameSplitter::ENext::Frame) got.push_back(f);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].header.Cmd, 0);
    EXPECT_EQ(got[0].header.GetUserID(), "abc");
    EXPECT_EQ(got[0].payload, "10.0.0.5");
    EXPECT_EQ(got[1].header.Cmd, 7);
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].payload, "xyz");
    // Nothing is left over once the third frame is out.
    EXPECT_EQ(s.Next(f), TFrameSplitter::ENext::NeedMore);
  }
}

TEST(FrameSplitterTest, RefusesANegativeOrOversizedDataSizeFromTheHeaderAlone) {
  for (const std::int32_t size :
       {-1, -2, std::numeric_limits<std::int32_t>::min(), kMaxClientPayload + 1,
        std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(size);
    TFrameSplitter s;
    const std::string header = Frame(0, size);
    // No payload bytes are appended, so the verdict can rest on the header alone.
    s.Append(header.data(), header.size());
    TClientFrame f;
    EXPECT_EQ(s.Next(f), TFrameSplitter::ENext::BadSize);
    EXPECT_EQ(s.BadSizeValue(), size);
  }
  TFrameSplitter s;
  const std::string largest = Frame(0, kMaxClientPayload);
  s.Append(largest.data(), largest.size());
  TClientFrame f;
  EXPECT_EQ(s.Next(f), TFrameSplitter::ENext::NeedMore) << "the bound itself is allowed";
}

TEST(WireTest, ServerFrameAndRegistrationDatagram) {
  // The length 19 is given because the literal holds zero bytes: 16 of header, with command 17 as
  // 0x11 first and the size 3 in little-endian order last, then 3 of payload.
  EXPECT_EQ(ServerFrame(17, "a\r\n"), std::string("\x11\0\0\0\0\0\0\0\0\0\0\0\x03\0\0\0a\r\n", 19));
  EXPECT_EQ(RegistrationId("$20,alice"), "alice");
  // An empty id still parses as a registration, unlike a different number or a missing comma,
  // which give nullopt.
  EXPECT_EQ(RegistrationId("$20,"), "");
  EXPECT_EQ(RegistrationId("$21,alice"), std::nullopt);
  EXPECT_EQ(RegistrationId("$20"), std::nullopt);
  EXPECT_EQ(Quoted(std::string("a\"\\\r\n\xff", 6)), "\"a\\\"\\\\\\x0d\\x0a\\xff\"");
}

}  // namespace
