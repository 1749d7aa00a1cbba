/*
 * Pins the 16-byte packet header byte by byte: command in byte 0, id length in byte 1, zero-padded
 * id in bytes 2 to 11, payload size in bytes 12 to 15.
 */
#include <gtest/gtest.h>

#include "LoginFrame.h"
#include "uP2PCommon.h"

namespace {

std::string Bytes(const TRawHeader& h) {
  return std::string(h.begin(), h.end());
}

TEST(LoginFrame, HeaderAndPayloadMatchTheWireLayout) {
  const std::string wire = Bytes(LoginHeader("abc", "10.0.0.5")) + "10.0.0.5";
  const unsigned char expected[] = {0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00, 0x00,
                                    0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,
                                    0x31, 0x30, 0x2E, 0x30, 0x2E, 0x30, 0x2E, 0x35};
  // The explicit length matters: the first byte is 0x00, where a C-string constructor would stop.
  EXPECT_EQ(wire, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

TEST(LoginFrame, EmptyLocalAddressGivesSizeZero) {
  const TRawHeader h = LoginHeader("abc", "");
  EXPECT_EQ(GetInt32LE(h.data() + 12), 0);
}

TEST(LoginFrame, UserIdIsCutToTenBytes) {
  // Ten bytes just fill the id field; the 13-byte id, uncut, would run into the size at byte 12.
  for (const std::string id : {"0123456789", "0123456789ABC"}) {
    const TRawHeader h = LoginHeader(id, "");
    EXPECT_EQ(h[1], 10) << id;
    EXPECT_EQ(std::string(h.begin() + 2, h.begin() + 12), "0123456789") << id;
  }
}

TEST(PacketHeader, DataSizeIsLittleEndianAndSigned) {
  TPacketHeader h;
  h.Cmd = 0x11;
  h.DataSize = -2;
  h.SetUserID("zz");
  const TRawHeader raw = EncodeHeader(h);
  // -2 is 0xFFFFFFFE, so the low byte 0xFE goes first.
  EXPECT_EQ(raw[12], 0xFE);
  EXPECT_EQ(raw[15], 0xFF);
  const TPacketHeader back = DecodeHeader(raw);
  EXPECT_EQ(back.Cmd, 0x11);
  EXPECT_EQ(back.DataSize, -2);
  EXPECT_EQ(back.GetUserID(), "zz");

  // Four different bytes expose any swapped order, which the three equal 0xFF bytes of -2 cannot.
  h.DataSize = 0x01020304;
  const TRawHeader le = EncodeHeader(h);
  EXPECT_EQ(std::vector<int>(le.begin() + 12, le.end()), (std::vector<int>{4, 3, 2, 1}));
}

}  // namespace
