// A logged-in client on the test's clock, and users the test plays with their own keys and
// endpoints: for the tests of private chat and of its reliable delivery.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "AckBlock.h"
#include "ClientFixture.h"
#include "LoginFrame.h"
#include "NumberedMessage.h"
#include "PrivateChat.h"
#include "PrivateDatagram.h"
#include "PrivateFrames.h"
#include "SessionKeys.h"
#include "SignedKeys.h"
#include "UdpProbe.h"
#include "uP2PCommon.h"

// The test files' own literals, for the fixture's waits.
using namespace std::chrono_literals;

inline std::string Payload(const TRawHeader& h, const std::string& payload) {
  return std::string(h.begin(), h.end()) + payload;
}

// What the client's datagram opens to at a peer, a numbered message's fields decoded.
struct TOpenedAtPeer : TPrivateOpened {
  std::uint64_t number = 0;
  std::uint64_t floor = 0;
};

// A user the test plays with its own key pair and endpoint on 127.0.0.2 (127.0.0.1 is the
// server's address, shown whatever the port).
struct TTestPeer {
  std::string id;
  TKeyPair keys;
  TIdentity identity = TIdentity::Generate();
  TRelaySecret secret{};
  TUdpProbe probe{0, "127.0.0.2"};
  std::optional<TPrivateChannel> channel;  // with the client, once its key is known

  explicit TTestPeer(std::string name) : id(std::move(name)) { secret.fill(0x5a); }
  TPeerKey Key() const { return {id, SignedKeyFor(id, identity, keys.Public())}; }
  void Pair(const TPublicKey& client) { channel.emplace(*DeriveSessionKeys(keys, client)); }
  std::string Message(EMessageForm form, const std::string& text) {
    return SealPrivateMessage(*channel, id, secret, form, text).datagram;
  }
  std::string Numbered(std::uint64_t number, std::uint64_t floor, const std::string& text) {
    return SealPrivate(*channel, id, secret, EPrivateKind::Numbered,
                       EncodeNumbered(EMessageForm::ToOne, number, floor, text))
        .datagram;
  }
  // An acknowledgement of everything up to `upto`.
  std::string AckUpTo(std::uint64_t upto) {
    TAckBlock ack;
    ack.upto = upto;
    return SealPrivate(*channel, id, secret, EPrivateKind::Ack, EncodeAck(ack)).datagram;
  }
  // True for a hello of the client's that opens.
  bool IsHello(const std::string& datagram) {
    const TPrivateOpened opened = Open(datagram);
    return opened.status == EPrivateOpen::Opened && opened.kind == EPrivateKind::Hello;
  }
  // What the client's datagram opens to, with the client's id as the only known sender.
  TOpenedAtPeer Open(const std::string& datagram) {
    TOpenedAtPeer out;
    static_cast<TPrivateOpened&>(out) =
        OpenPrivate(datagram, [&](std::string_view sender) -> TPrivateChannel* {
          return sender == "abc" ? &*channel : nullptr;
        });
    if (out.status != EPrivateOpen::Opened || out.kind != EPrivateKind::Numbered) return out;
    if (const std::optional<TNumbered> message = DecodeNumbered(out.text)) {
      out.form = message->form;
      out.number = message->number;
      out.floor = message->floor;
      out.text = message->text;
    } else {
      out.status = EPrivateOpen::BadLayout;
    }
    return out;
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
    timing.delivery_tick = 2ms;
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
    const TPrivateChat& chat = form->PrivateChat();
    const std::string laid_out =
        PrivateKeyFrame("abc", {*chat.PublicKey(), *chat.IdentityKey(), {}});
    EXPECT_EQ(frame.substr(0, frame.size() - kWireSignatureBytes),
              laid_out.substr(0, laid_out.size() - kWireSignatureBytes));
    const TKeyRead read = ReadPrivateKey(std::string_view(frame).substr(kHeaderSize));
    EXPECT_TRUE(SessionKeySigned(read.signed_key.identity, "abc", read.signed_key.key,
                                 read.signed_key.signature));
    return *chat.PublicKey();
  }
  // Connected, offered and answered, registered and listed with bob and carl, before any keys
  // frame: the client's key.
  TPublicKey ConnectListed() {
    ConnectAndLogin();
    Offer();
    const TPublicKey client = ReadAnswer();
    bob.Pair(client);
    OpenEndpoint();
    EXPECT_EQ(Next(udp_server), "$20,abc");
    ApplySet(Set());
    return client;
  }
  // Connected, offered, registered, listed with bob (private) and carl (plain); the punches
  // taken from the probes.
  void ConnectPrivate() {
    const TPublicKey client = ConnectListed();
    Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({ListedAs("abc", client), bob.Key()}));
    ASSERT_EQ(Next(bob.probe), "abc : Noop Message");
    ASSERT_TRUE(bob.IsHello(Next(bob.probe))) << "the punch's hello";
    ASSERT_EQ(Next(carl.probe), "abc : Noop Message");
    // bob's punch, as his client sends it: plain, then the sealed hello that proves it; the
    // tests start after its line.
    SendTo(bob, "bob : Noop Message");
    SendTo(bob, SealPrivateHello(*bob.channel, "bob", bob.secret).datagram);
    // Lines about bob's key (a test with remembered peers) stay for the test.
    const std::string punch = "bob : Noop Message";
    auto& log = window.udp_log;
    ASSERT_TRUE(PumpUntil([&] { return std::find(log.begin(), log.end(), punch) != log.end(); }));
    ASSERT_EQ(std::count(log.begin(), log.end(), punch), 1);
    log.erase(std::remove(log.begin(), log.end(), punch), log.end());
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
