#include <gtest/gtest.h>

#include <optional>

#include "ClientFixture.h"
#include "LoginFrame.h"
#include "PrivateDatagram.h"
#include "PrivateFrames.h"
#include "SessionKeys.h"
#include "UdpProbe.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

std::string Payload(const TRawHeader& h, const std::string& payload) {
  return std::string(h.begin(), h.end()) + payload;
}

// A user the test plays with its own key pair and endpoint on 127.0.0.2 (127.0.0.1 is the
// server's address, shown whatever the port).
struct TTestPeer {
  std::string id;
  TKeyPair keys;
  TRelaySecret secret{};
  TUdpProbe probe{0, "127.0.0.2"};
  std::optional<TPrivateChannel> channel;  // with the client, once its key is known

  explicit TTestPeer(std::string name) : id(std::move(name)) { secret.fill(0x5a); }
  TPeerKey Key() const { return {id, keys.Public()}; }
  void Pair(const TPublicKey& client) { channel.emplace(*DeriveSessionKeys(keys, client)); }
  std::string Message(EMessageForm form, const std::string& text) {
    return SealPrivateMessage(*channel, id, secret, form, text).datagram;
  }
  // What the client's datagram opens to, with the client's id as the only known sender.
  TPrivateOpened Open(const std::string& datagram) {
    return OpenPrivate(datagram, [&](std::string_view sender) -> TPrivateChannel* {
      return sender == "abc" ? &*channel : nullptr;
    });
  }
};

// A logged-in client with its endpoint open, on the test's clock: the ticker offers a round
// every few milliseconds and the clock decides what is due.
class PrivateFixture : public ClientFixture {
 protected:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  TUdpProbe udp_server{SERVER_UDP_PORT};
  TTestPeer bob{"bob"};
  TTestPeer carl{"carl"};  // speaks the basic protocol only
  TRelaySecret relay_secret{};

  void SetUp() override {
    if (!udp_server.Bound()) GTEST_SKIP() << "UDP port 22015 is taken on this machine";
    relay_secret.fill(0x11);
    timing.now = [this] { return now; };
    timing.tick = 2ms;
    ClientFixture::SetUp();
  }

  std::string Set() const {
    return "abc\r\n127.0.0.1\r\n1\r\nbob\r\n127.0.0.2\r\n" + std::to_string(bob.probe.Port()) +
           "\r\ncarl\r\n127.0.0.2\r\n" + std::to_string(carl.probe.Port()) + "\r\n";
  }
  void Write(std::uint8_t cmd, const std::string& payload) {
    server.Write(Frame(cmd, static_cast<std::int32_t>(payload.size()), payload));
  }
  void Offer() { Write(CMD_PRIVATE_OFFER, PrivateOfferPayload(relay_secret)); }
  // Up to n bytes the client writes while the UI thread is served (the test thread is it).
  std::string ReadServer(std::size_t n, std::chrono::milliseconds wait = 5s) {
    std::string got;
    PumpUntil([&] { return (got += server.Read(n - got.size(), 0ms)).size() >= n; }, wait);
    return got;
  }
  // The client's key, as it answers the offer.
  TPublicKey ReadAnswer() {
    const std::string frame = ReadServer(kHeaderSize + kPrivateKeySize);
    EXPECT_EQ(frame, PrivateKeyFrame("abc", *form->PrivateChat().PublicKey()));
    return *form->PrivateChat().PublicKey();
  }
  // Connected, offered, registered, listed with bob (private) and carl (plain); the punches
  // taken from the probes.
  void ConnectPrivate() {
    ConnectAndLogin();
    Offer();
    const TPublicKey client = ReadAnswer();
    bob.Pair(client);
    OpenEndpoint();
    ASSERT_EQ(Next(udp_server), "$20,abc");
    ApplySet(Set());
    Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({{"abc", client}, bob.Key()}));
    ASSERT_EQ(Next(bob.probe), "abc : Noop Message");
    ASSERT_EQ(bob.Open(Next(bob.probe)).status, EPrivateOpen::Opened) << "the punch's hello";
    ASSERT_EQ(Next(carl.probe), "abc : Noop Message");
  }

  // The next datagram at the probe while the UI thread is served; "<none>" after the deadline.
  std::string Next(TUdpProbe& probe, std::chrono::milliseconds wait = 5s) {
    std::optional<TDatagram> d;
    PumpUntil([&] { return (d = probe.Receive(0ms)).has_value(); }, wait);
    return d ? d->data : "<none>";
  }
  bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds wait = 5s) {
    return ::PumpUntil(queue, pred, wait);
  }
  // Serves many rounds, then tells whether any probe got anything.
  bool AnythingSent() {
    PumpFor(60ms);
    bool any = false;
    for (TUdpProbe* p : {&udp_server, &bob.probe, &carl.probe})
      while (p->Receive(0ms)) any = true;
    return any;
  }
  void SendTo(TTestPeer& from, const std::string& datagram) {
    from.probe.SendTo(form->UDPServer().LocalPort(), datagram);
  }
};

// A server of the basic protocol never offers: the client says and sends exactly what it did
// before private chat, byte for byte, even when a keys frame comes unasked.
TEST_F(PrivateFixture, WithoutAnOfferTheClientSendsNothingNew) {
  Click();
  ASSERT_TRUE(server.Accept());
  EXPECT_EQ(server.Read(kHeaderSize + 8), Payload(LoginHeader("abc", "10.0.0.5"), "10.0.0.5"));
  OpenEndpoint();
  EXPECT_EQ(Next(udp_server), "$20,abc");
  ApplySet(Set());
  Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({bob.Key()}));
  EXPECT_EQ(Next(bob.probe), "abc : Noop Message");
  EXPECT_EQ(Next(carl.probe), "abc : Noop Message");

  window.selected = 0;
  window.texts[TEditId::edMsg] = "hi";
  form->BtnSendMsgClick();
  EXPECT_EQ(Next(bob.probe), "abc Send Message : hi");
  form->BtnSendAllMsgClick();
  EXPECT_EQ(Next(bob.probe), "abcSend Message : hi");
  EXPECT_EQ(Next(carl.probe), "abcSend Message : hi");
  now += kKeepalivePeriod;
  EXPECT_EQ(Next(bob.probe), "");
  EXPECT_EQ(Next(carl.probe), "");
  EXPECT_EQ(Next(udp_server), "$20,abc");
  EXPECT_FALSE(AnythingSent());

  EXPECT_EQ(ReadServer(1, 100ms), "") << "a frame the basic client never wrote";
  EXPECT_TRUE(window.private_rows.empty());
  EXPECT_EQ(window.tcp_log.size(), 3u) << window.tcp_log.back();
}

TEST_F(PrivateFixture, AnOfferIsAnsweredOncePerConnectionWithTheRunsOneKey) {
  ConnectAndLogin();
  Offer();
  const TPublicKey key = ReadAnswer();
  Offer();
  EXPECT_EQ(ReadServer(1, 200ms), "") << "a second answer";

  Click();  // a new connection without an offer hears nothing
  ConnectAndLogin();
  EXPECT_EQ(ReadServer(1, 200ms), "");
  Click();
  ConnectAndLogin();
  Offer();
  EXPECT_EQ(ReadAnswer(), key);
}

TEST_F(PrivateFixture, ABrokenFrameIsDroppedWithOneLinePerConnectionAndTheConnectionKept) {
  std::string long_offer = PrivateOfferPayload(relay_secret) + "x";
  std::string other_version = PrivateOfferPayload(relay_secret);
  other_version[0] = 2;
  const std::string duplicate = std::string("\x00\x02", 2) + "\x03" + "bob" + std::string(32, 'k') +
                                "\x03" + "bob" + std::string(32, 'k');
  const struct {
    const char* name;
    bool offer_first;  // a keys frame counts only after an offer
    std::uint8_t cmd;
    std::string payload;
    std::string line;
  } cases[] = {
      {"offer too long", false, CMD_PRIVATE_OFFER, long_offer,
       "Private chat frame dropped: wrong size"},
      {"offer of another version", false, CMD_PRIVATE_OFFER, other_version,
       "Private chat frame dropped: unknown version"},
      {"keys with an id twice", true, CMD_PRIVATE_KEYS, duplicate,
       "Private chat frame dropped: id listed twice"},
      {"keys without a count", true, CMD_PRIVATE_KEYS, "\x01",
       "Private chat frame dropped: no count"},
  };
  for (const auto& c : cases) {
    window.tcp_log.clear();
    ConnectAndLogin();
    if (c.offer_first) {
      Offer();
      ReadAnswer();
    }
    Write(c.cmd, c.payload);
    Write(c.cmd, c.payload);
    Write(CMD_CONN_INFO_SET, "bob\r\n127.0.0.2\r\n7\r\n");  // the connection still serves
    PumpUntil([&] { return window.tcp_log.size() >= 4; });
    PumpFor(20ms);
    EXPECT_EQ(window.tcp_log, (Lines{"Connecting to 127.0.0.1.", "Connected.", c.line,
                                     "GetConnInfoSet : bob\r\n127.0.0.2\r\n7"}))
        << c.name;
    if (!c.offer_first) {
      Offer();  // a valid offer after the broken ones is answered
      ReadAnswer();
    }
    Click();
    EXPECT_EQ(ReadServer(1, 50ms), "") << c.name;
  }
}

}  // namespace
