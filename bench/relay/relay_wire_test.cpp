// What the relay load program puts on the wire and reads from it: the rendezvous frames and
// sets, the chat datagrams, and the TURN messages, against bytes worked out by hand.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "RelayWire.h"
#include "TurnMessages.h"
#include "uP2PCommon.h"

namespace {

// Takes a list of numbers rather than a literal so that zero bytes inside a message are kept.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// DataSize counts the payload alone, not the header.
std::string Frame(std::uint8_t cmd, const std::string& payload) {
  TPacketHeader h;
  h.Cmd = cmd;
  h.DataSize = static_cast<std::int32_t>(payload.size());
  const TRawHeader raw = EncodeHeader(h);
  return std::string(raw.begin(), raw.end()) + payload;
}

// The result of inet_pton is not checked, so ip must be a valid dotted address.
sockaddr_in Addr(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

const TTransactionId kTid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(RelayWire, SetKeepsWellFormedUsersOnly) {
  // Three lines make a user: id, address, port. The second user has an address that does not parse
  // and the third a port above 65535; both are dropped without losing c, which follows them.
  const auto users = ParseSet(
      "a\r\n127.0.0.1\r\n4000\r\nbad\r\nnot-an-ip\r\n1\r\nbig\r\n127.0.0.2\r\n70000\r\n"
      "c\r\n127.0.0.3\r\n5\r\n");
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].id, "a");
  EXPECT_EQ(ntohs(users[0].at.sin_port), 4000);
  EXPECT_EQ(ntohl(users[0].at.sin_addr.s_addr), 0x7F000001u);
  EXPECT_EQ(users[1].id, "c");
  EXPECT_EQ(ntohs(users[1].at.sin_port), 5);
}

TEST(RelayWire, FramesSplitWhereverTheBytesBreak) {
  const std::string stream = Frame(CMD_OPEN_UDP, "") + Frame(CMD_CONN_INFO_SET, "u\r\nh\r\n1\r\n");
  std::vector<std::pair<int, std::string>> got;
  // The payload is copied into got, so the checks below do not depend on the view after the
  // callback returns.
  TFrameReader r([&](std::uint8_t cmd, std::string_view p) { got.emplace_back(cmd, p); });
  // Feeding one byte at a time puts a break at every place in both headers and in the payload. The
  // first frame has no payload and still has to be delivered, with an empty one.
  for (char c : stream) ASSERT_TRUE(r.Feed(&c, 1));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(int{CMD_OPEN_UDP}, std::string()));
  EXPECT_EQ(got[1], std::make_pair(int{CMD_CONN_INFO_SET}, std::string("u\r\nh\r\n1\r\n")));
}

TEST(RelayWire, NegativeFrameLengthIsRefused) {
  TPacketHeader h;
  h.Cmd = CMD_CONN_INFO_SET;
  h.DataSize = -1;
  const TRawHeader raw = EncodeHeader(h);
  // A length of -1 would be huge if taken as unsigned; Feed has to report failure and hand over no
  // frame.
  TFrameReader r([](std::uint8_t, std::string_view) { FAIL() << "no frame expected"; });
  EXPECT_FALSE(r.Feed(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

TEST(RelayWire, LoginFrameCarriesIdAndAddressText) {
  const std::string f = LoginFrame("alice", "127.0.0.1");
  // The 9 is the length of the address text, sent without a terminator. Asserting the size first
  // keeps the header copy below inside f.
  ASSERT_EQ(f.size(), kHeaderSize + 9);
  TRawHeader raw;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(f.data()), kHeaderSize, raw.begin());
  const TPacketHeader h = DecodeHeader(raw);
  EXPECT_EQ(h.Cmd, CMD_LOGIN);
  EXPECT_EQ(h.GetUserID(), "alice");
  EXPECT_EQ(h.DataSize, 9);
  EXPECT_EQ(f.substr(kHeaderSize), "127.0.0.1");
}

TEST(RelayWire, DatagramsAreToldApart) {
  EXPECT_EQ(Classify("").kind, TDatagram::Keepalive);
  // Classify points into the datagram: it must outlive the result.
  const std::string punch_text = PunchText("u1");
  const std::string chat_text = ChatText("u1", "5 123");
  const TDatagram punch = Classify(punch_text);
  EXPECT_EQ(punch.kind, TDatagram::Punch);
  EXPECT_EQ(punch.sender, "u1");
  const TDatagram chat = Classify(chat_text);
  EXPECT_EQ(chat.kind, TDatagram::Chat);
  EXPECT_EQ(chat.sender, "u1");
  EXPECT_EQ(chat.text, "5 123");
  // The id runs straight into the fixed text here, with no space; the sender still has to come out
  // as u2.
  const TDatagram to_all = Classify("u2Send Message : hi");
  EXPECT_EQ(to_all.kind, TDatagram::Chat);
  EXPECT_EQ(to_all.sender, "u2");
  EXPECT_EQ(to_all.text, "hi");
  // Text in neither the punch nor the chat form is classified as Other.
  EXPECT_EQ(Classify("$20,u1").kind, TDatagram::Other);
}

TEST(RelayWire, StampSurvivesPadding) {
  // The dots follow the second number directly, so parsing has to stop at the first character that
  // is not a digit.
  const auto s = ParseStamp(StampedText(7, 1234567890123) + ".....");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, 7u);
  EXPECT_EQ(s->sent_ns, 1234567890123);
  // A first field that is not a number, and a missing second one, each give no stamp.
  EXPECT_FALSE(ParseStamp("seven 12"));
  EXPECT_FALSE(ParseStamp("7"));
}

TEST(TurnMessages, ChannelBindLayout) {
  const std::string m = ChannelBindRequest(kTid, 0x4000, Addr("127.0.0.1", 5000));
  const std::string want =
      Bytes({0x00, 0x09, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42}) +
      std::string(reinterpret_cast<const char*>(kTid.data()), kTid.size()) +
      Bytes({0x00, 0x0C, 0x00, 0x04, 0x40, 0x00, 0x00, 0x00,                            // channel
             0x00, 0x12, 0x00, 0x08, 0x00, 0x01, 0x32, 0x9A, 0x5E, 0x12, 0xA4, 0x43});  // peer
  EXPECT_EQ(m, want);
}

TEST(TurnMessages, AllocateAsksForUdp) {
  const std::string m = AllocateRequest(kTid);
  ASSERT_GE(m.size(), 28u);
  EXPECT_EQ(m.substr(0, 2), Bytes({0x00, 0x03}));
  // m[3] is the low byte of the length, enough here because the two attributes take 8 bytes each,
  // 16 in all.
  EXPECT_EQ(static_cast<std::size_t>(static_cast<std::uint8_t>(m[3])), m.size() - 20);
  EXPECT_EQ(m.substr(20, 8), Bytes({0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0}));
}

TEST(TurnMessages, AllocateSuccessGivesRelayedAddress) {
  // Type 0x0103 is method 3 with the success bit 0x0100. The port comes back as 0xE112 ^ 0x2112 =
  // 0xC000, which is 49152.
  const std::string m =
      Bytes({0x01, 0x03, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42}) +
      std::string(reinterpret_cast<const char*>(kTid.data()), kTid.size()) +
      Bytes({0x00, 0x16, 0x00, 0x08, 0x00, 0x01, 0xE1, 0x12, 0x5E, 0x12, 0xA4, 0x43});
  const auto a = ParseTurnAnswer(m);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->success);
  EXPECT_EQ(a->method, ETurnMethod::Allocate);
  EXPECT_EQ(a->tid, kTid);
  ASSERT_TRUE(a->relayed);
  EXPECT_EQ(ntohs(a->relayed->sin_port), 49152);
  EXPECT_EQ(ntohl(a->relayed->sin_addr.s_addr), 0x7F000001u);
}

TEST(TurnMessages, ErrorResponseGivesItsCode) {
  // The attribute value has 8 bytes: two zeros, the hundreds digit 4, the remainder 37, and a
  // reason text that the parser does not keep. The code is 4 * 100 + 37 = 437.
  const std::string m = Bytes({0x01, 0x13, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42}) +
                        std::string(reinterpret_cast<const char*>(kTid.data()), kTid.size()) +
                        Bytes({0x00, 0x09, 0x00, 0x08, 0, 0, 4, 37, 'G', 'o', 'n', 'e'});
  const auto a = ParseTurnAnswer(m);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->success);
  EXPECT_EQ(a->method, ETurnMethod::Allocate);
  EXPECT_EQ(a->error_code, 437);
}

TEST(TurnMessages, ChannelDataRoundTripAndStrangers) {
  const std::string d = ChannelData(0x4001, "hi");
  EXPECT_EQ(d, Bytes({0x40, 0x01, 0x00, 0x02, 'h', 'i'}));
  const auto cd = ParseChannelData(d);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, 0x4001);
  EXPECT_EQ(cd->payload, "hi");
  EXPECT_FALSE(ParseChannelData(Bytes({0x40, 0x01, 0x00, 0x09, 'h'})));  // shorter than said
  // A request starts with 0x00, whose top bits are not 01. The ChannelData below is refused in
  // turn: its 6 bytes are fewer than the 20 of a STUN header.
  EXPECT_FALSE(ParseChannelData(AllocateRequest(kTid)));
  EXPECT_FALSE(ParseTurnAnswer(d));
}

}  // namespace
