#include <gtest/gtest.h>

#include <optional>

#include "ClientFixture.h"
#include "LoginFrame.h"
#include "PathCheck.h"
#include "PrivateChat.h"
#include "PrivateDatagram.h"
#include "PrivateDrops.h"
#include "PrivateFixture.h"
#include "PrivateFrames.h"
#include "SafetyCode.h"
#include "SessionKeys.h"
#include "UdpProbe.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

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
  window.texts[TEditId::Message] = "hi";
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
  // What it receives in the private form is read as the basic client reads any datagram.
  const std::string sealed_looking("bob\0\x01sealed?", 12);
  SendTo(bob, sealed_looking);
  EXPECT_TRUE(PumpUntil([&] { return !window.udp_log.empty(); }));
  EXPECT_EQ(window.udp_log, std::vector<std::string>{"bob"}) << "cut at the NUL, as every line";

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
  other_version[0] = static_cast<char>(kPrivateVersion + 1);
  const std::string duplicate = std::string("\x00\x02", 2) + "\x03" + "bob" +
                                std::string(128, 'k') + "\x03" + "bob" + std::string(128, 'k');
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

TEST_F(PrivateFixture, APrivatePeerGetsSealedMessagesAndAPlainPeerTheDatagramsOfBefore) {
  ConnectPrivate();
  const std::string code = SafetyCode(*form->PrivateChat().IdentityKey(), bob.identity.Public());
  EXPECT_EQ(window.users, (Lines{"bob", "carl"}));
  EXPECT_EQ(window.private_rows, (std::map<int, std::string>{{0, code}}));
  EXPECT_EQ(window.tcp_log.back(), "Private chat with bob: safety code " + code);

  window.texts[TEditId::Message] = "meet at noon";
  window.selected = 0;
  form->BtnSendMsgClick();
  TOpenedAtPeer opened = bob.Open(Next(bob.probe));
  EXPECT_EQ(opened.status, EPrivateOpen::Opened);
  EXPECT_EQ(opened.kind, EPrivateKind::Numbered);
  EXPECT_EQ(opened.number, 1u);
  EXPECT_EQ(opened.form, EMessageForm::ToOne);
  EXPECT_EQ(opened.text, "meet at noon");
  window.selected = 1;
  form->BtnSendMsgClick();
  EXPECT_EQ(Next(carl.probe), "abc Send Message : meet at noon");

  // A mixed group: each peer in the form it speaks.
  form->BtnSendAllMsgClick();
  opened = bob.Open(Next(bob.probe));
  EXPECT_EQ(opened.status, EPrivateOpen::Opened);
  EXPECT_EQ(opened.kind, EPrivateKind::Numbered);
  EXPECT_EQ(opened.number, 2u);
  EXPECT_EQ(opened.form, EMessageForm::ToAll);
  EXPECT_EQ(opened.text, "meet at noon");
  EXPECT_EQ(Next(carl.probe), "abcSend Message : meet at noon");
  SendTo(bob, bob.AckUpTo(2));
  PumpFor(20ms);

  // Punches stay plain; a private peer's keepalive is a sealed hello.
  now += kKeepalivePeriod;
  opened = bob.Open(Next(bob.probe));
  EXPECT_EQ(opened.status, EPrivateOpen::Opened);
  EXPECT_EQ(opened.kind, EPrivateKind::Hello);
  EXPECT_EQ(Next(carl.probe), "");
}

// bob's answer reached the server after the set that lists him went out: the keys frame after
// the set lacks him, and a later one alone brings his key. His hello is owed until then, as the
// relay learns our path to a peer that answered only from a proven datagram.
TEST_F(PrivateFixture, AHelloOwedToAPeerWhoseKeyComesLateGoesWhenTheKeyDoes) {
  const TPublicKey client = ConnectListed();
  Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({ListedAs("abc", client)}));
  EXPECT_EQ(Next(bob.probe), "abc : Noop Message");
  EXPECT_EQ(Next(bob.probe, 200ms), "<none>") << "no key yet, no hello";
  Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({ListedAs("abc", client), bob.Key()}));
  EXPECT_TRUE(bob.IsHello(Next(bob.probe))) << "the owed hello, once the key came";
  EXPECT_EQ(Next(carl.probe), "abc : Noop Message");
  EXPECT_EQ(Next(carl.probe, 200ms), "<none>") << "carl never answered: no hello";
}

// bob's first message reaches us before the keys frame that names him: it waits for that frame
// and shows then; one whose sender the frame does not name either is dropped.
TEST_F(PrivateFixture, AMessageThatComesBeforeItsSendersKeyWaitsForTheKeysFrame) {
  const TPublicKey client = ConnectListed();
  SendTo(bob, bob.Message(EMessageForm::ToOne, "early"));
  PumpFor(60ms);
  EXPECT_TRUE(window.udp_log.empty());
  Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({ListedAs("abc", client), bob.Key()}));
  ASSERT_TRUE(PumpUntil([&] { return !window.udp_log.empty(); }));
  PumpFor(20ms);
  EXPECT_EQ(window.udp_log, Lines{"bob Send Message : early"})
      << "a sealed message is no punch: no punch line without bob's plain punch";
}

// The keys of the set before still name bob: his new endpoint gets its hello with the punch,
// before any keys frame follows.
TEST_F(PrivateFixture, ANewSetPunchesAKnownPrivatePeerWithAHelloAtOnce) {
  ConnectPrivate();
  now += 1s;
  TUdpProbe moved(0, "127.0.0.2");
  Write(CMD_CONN_INFO_SET, "bob\r\n127.0.0.2\r\n" + std::to_string(moved.Port()) + "\r\n");
  EXPECT_EQ(Next(moved), "abc : Noop Message");
  EXPECT_TRUE(bob.IsHello(Next(moved)));
  EXPECT_EQ(window.private_rows.size(), 1u);
}

TEST_F(PrivateFixture, APrivateDatagramShowsAsThePlainOneWouldAndAHelloNotAtAll) {
  ConnectPrivate();
  SendTo(bob, bob.Message(EMessageForm::ToOne, "hi"));
  SendTo(bob, SealPrivateHello(*bob.channel, "bob", bob.secret).datagram);
  SendTo(bob, bob.Message(EMessageForm::ToAll, "hi all"));
  SendTo(carl, "carl Send Message : plain as ever");
  ASSERT_TRUE(PumpUntil([&] { return window.udp_log.size() >= 3; }));
  PumpFor(20ms);
  EXPECT_EQ(window.udp_log, (Lines{"bob Send Message : hi", "bobSend Message : hi all",
                                   "carl Send Message : plain as ever"}));
}

// Nothing that fails to open shows; the server log sums the refusals, one line per interval.
TEST_F(PrivateFixture, ForgedReplayedAndBrokenDatagramsAreDroppedAndSummed) {
  ConnectPrivate();
  const std::string real = bob.Message(EMessageForm::ToOne, "real");
  std::string altered = real;
  altered.back() ^= 1;
  TTestPeer mallory("bob");  // another key under bob's id, at a counter bob has not used
  mallory.channel.emplace(*DeriveSessionKeys(mallory.keys, *form->PrivateChat().PublicKey()), 50);
  TTestPeer dave("dave");  // a key the client was never given
  dave.Pair(*form->PrivateChat().PublicKey());
  TTestPeer carl_sealing("carl");  // listed, but plain
  carl_sealing.Pair(*form->PrivateChat().PublicKey());
  std::string unknown_kind = real;
  unknown_kind[4] = 7;
  const std::size_t logged = window.tcp_log.size();

  SendTo(bob, altered);
  SendTo(bob, real);
  SendTo(bob, real);  // replayed
  SendTo(bob, real.substr(0, real.size() - 20));
  SendTo(bob, mallory.Message(EMessageForm::ToOne, "forged"));
  SendTo(bob, dave.Message(EMessageForm::ToOne, "unasked"));
  SendTo(bob, carl_sealing.Message(EMessageForm::ToOne, "unasked"));
  SendTo(bob, unknown_kind);
  // A counter far ahead opens; one more than the window behind it is too old to tell.
  TPrivateChannel ahead(*DeriveSessionKeys(bob.keys, *form->PrivateChat().PublicKey()),
                        kReplayWindow + 100);
  SendTo(bob, SealPrivateMessage(ahead, "bob", bob.secret, EMessageForm::ToOne, "ahead").datagram);
  SendTo(bob, bob.Message(EMessageForm::ToOne, "behind"));
  SendTo(carl, "carl Send Message : last");
  ASSERT_TRUE(PumpUntil([&] { return window.udp_log.size() >= 3; }));
  PumpFor(20ms);
  EXPECT_EQ(window.udp_log, (Lines{"bob Send Message : real", "bob Send Message : ahead",
                                   "carl Send Message : last"}));
  EXPECT_EQ(window.tcp_log.size(), logged + 1);
  EXPECT_EQ(window.tcp_log.back(), "Private datagrams dropped: 1 (1 not authentic)");
  // The two messages from no private peer wait for the next keys frame, which names neither.
  const std::size_t shown = window.udp_log.size();
  Write(CMD_PRIVATE_KEYS,
        *PrivateKeysPayload({ListedAs("abc", *form->PrivateChat().PublicKey()), bob.Key()}));
  PumpFor(60ms);
  EXPECT_EQ(window.udp_log.size(), shown);

  now += kPrivateDropInterval - 1ns;
  PumpFor(20ms);
  EXPECT_EQ(window.tcp_log.size(), logged + 1) << "a second line within the interval";
  now += 1ns;
  ASSERT_TRUE(PumpUntil([&] { return window.tcp_log.size() == logged + 2; }));
  EXPECT_EQ(window.tcp_log.back(),
            "Private datagrams dropped: 7 (2 from no private peer, 1 truncated, 1 not authentic, "
            "1 replayed, 1 too old, 1 of an unknown kind)");
  now += kPrivateDropInterval;
  PumpFor(20ms);
  EXPECT_EQ(window.tcp_log.size(), logged + 2) << "a line with nothing to say";
}

// Two client cores on loopback, each with its own fake server that offers private chat and
// hands each the other's key as the client sent it.
struct TCore {
  TFakeWindow window;
  TFakeServer server;
  TFrmP2PClient form;
  TSignedKey key;

  TCore(TUiQueue& queue, const std::string& id)
      : form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }) {
    form.FormCreate();
    form.TCPClient().Port = server.Port();
    window.texts[TEditId::UserId] = id;
    window.SetText(TEditId::ServerHost, "127.0.0.1");
  }
  void Write(std::uint8_t cmd, const std::string& payload) {
    server.Write(Frame(cmd, static_cast<std::int32_t>(payload.size()), payload));
  }
  bool Shows(const std::string& line) const {
    return std::find(window.udp_log.begin(), window.udp_log.end(), line) != window.udp_log.end();
  }
};

TEST(TwoPrivateClients, ChatSealedBothWaysWithTheSameSafetyCode) {
  TUiQueue queue;
  TCore alice(queue, "alice");
  TCore bob(queue, "bob");
  TRelaySecret secret{};
  for (TCore* c : {&alice, &bob}) {
    c->form.SetTCPActive(true);
    ASSERT_TRUE(c->server.Accept());
    c->server.Read(kHeaderSize + 9);  // the login
    c->Write(CMD_PRIVATE_OFFER, PrivateOfferPayload(secret));
    std::string answer;
    ASSERT_TRUE(PumpUntil(queue, [&] {
      return (answer += c->server.Read(kHeaderSize + kPrivateKeySize - answer.size(), 0ms))
                 .size() == kHeaderSize + kPrivateKeySize;
    }));
    const TKeyRead read = ReadPrivateKey(answer.substr(kHeaderSize));
    ASSERT_EQ(read.status, EPrivateFrame::Read);
    c->key = read.signed_key;
    c->server.Write(Frame(CMD_OPEN_UDP, 0));
  }
  ASSERT_TRUE(PumpUntil(
      queue, [&] { return alice.form.UDPServer().Active() && bob.form.UDPServer().Active(); }));
  const std::string set =
      "alice\r\n127.0.0.1\r\n" + std::to_string(alice.form.UDPServer().LocalPort()) +
      "\r\nbob\r\n127.0.0.1\r\n" + std::to_string(bob.form.UDPServer().LocalPort()) + "\r\n";
  const std::string keys = *PrivateKeysPayload({{"alice", alice.key}, {"bob", bob.key}});
  for (TCore* c : {&alice, &bob}) {
    c->Write(CMD_CONN_INFO_SET, set);
    c->Write(CMD_PRIVATE_KEYS, keys);
  }
  ASSERT_TRUE(PumpUntil(queue, [&] {
    return alice.Shows("bob : Noop Message") && bob.Shows("alice : Noop Message") &&
           alice.window.private_rows.size() == 1 && bob.window.private_rows.size() == 1;
  }));
  EXPECT_EQ(alice.window.private_rows.at(0), bob.window.private_rows.at(0));
  EXPECT_EQ(alice.window.private_rows.at(0), SafetyCode(alice.key.identity, bob.key.identity));

  alice.window.selected = 0;
  alice.window.texts[TEditId::Message] = "hello bob";
  alice.form.BtnSendMsgClick();
  bob.window.texts[TEditId::Message] = "hi all";
  bob.form.BtnSendAllMsgClick();
  EXPECT_TRUE(PumpUntil(queue, [&] {
    return bob.Shows("alice Send Message : hello bob") && alice.Shows("bobSend Message : hi all");
  }));
  for (TCore* c : {&alice, &bob})
    EXPECT_EQ(
        std::count_if(c->window.tcp_log.begin(), c->window.tcp_log.end(),
                      [](const std::string& l) { return l.starts_with("Private datagrams"); }),
        0)
        << c->window.tcp_log.back();
}

// A private peer heard, proven, from a new endpoint is challenged there, and our sends follow it
// only once the echo of that challenge opens from there. A datagram that does not open, a
// wrong echo, or the right one from elsewhere moves nothing.
TEST_F(PrivateFixture, APeerHeardFromANewEndpointIsFollowedOnlyOnceItAnswersThePathCheck) {
  ConnectPrivate();
  TUdpProbe roamed(0, "127.0.0.3");
  TUdpProbe elsewhere(0, "127.0.0.4");
  const std::string earlier = bob.Message(EMessageForm::ToOne, "from home");
  SendTo(bob, earlier);
  ASSERT_TRUE(PumpUntil([&] { return window.udp_log.size() == 1; }));
  std::string altered = bob.Message(EMessageForm::ToOne, "altered");
  altered.back() ^= 1;
  const int port = form->UDPServer().LocalPort();
  roamed.SendTo(port, altered);
  roamed.SendTo(port, earlier);  // a replay from elsewhere
  ASSERT_TRUE(PumpUntil([&] { return window.tcp_log.back().starts_with("Private datagrams"); }));
  EXPECT_EQ(Next(roamed, 100ms), "<none>") << "challenged for a datagram that did not open";

  roamed.SendTo(port, bob.Message(EMessageForm::ToOne, "from the train"));
  ASSERT_TRUE(PumpUntil([&] { return window.udp_log.size() == 2; }));
  EXPECT_EQ(window.udp_log[1], "bob Send Message : from the train");
  const TOpenedAtPeer challenge = bob.Open(Next(roamed));
  ASSERT_EQ(challenge.status, EPrivateOpen::Opened);
  ASSERT_EQ(challenge.kind, EPrivateKind::PathChallenge);
  ASSERT_EQ(challenge.text.size(), kPathToken);
  const auto response = [&](const std::string& token) {
    return SealPrivate(*bob.channel, "bob", bob.secret, EPrivateKind::PathResponse, token).datagram;
  };
  std::string wrong = challenge.text;
  wrong[0] ^= 1;
  roamed.SendTo(port, response(wrong));
  elsewhere.SendTo(port, response(challenge.text));
  PumpFor(60ms);
  EXPECT_EQ(form->Peers()[0].Host, "127.0.0.2");
  EXPECT_EQ(form->Peers()[0].Port, bob.probe.Port());
  EXPECT_EQ(Next(elsewhere, 100ms), "<none>") << "a second challenge within kChallengeEvery";

  roamed.SendTo(port, response(challenge.text));
  ASSERT_TRUE(PumpUntil([&] { return form->Peers()[0].Host == "127.0.0.3"; }));
  EXPECT_EQ(form->Peers()[0].Port, roamed.Port());
  window.selected = 0;
  window.texts[TEditId::Message] = "got it";
  form->BtnSendMsgClick();
  EXPECT_EQ(bob.Open(Next(roamed)).text, "got it");
  roamed.SendTo(port, bob.AckUpTo(1));
  PumpFor(20ms);
  now += kKeepalivePeriod;
  EXPECT_TRUE(bob.IsHello(Next(roamed)));
  EXPECT_EQ(Next(bob.probe, 100ms), "<none>") << "the old endpoint still served";
}

// Challenges are kept for kChallengeLife, kMaxChallenges at a time per peer: an echo of one
// pushed out by newer ones, or one at its life's end, moves nothing; one just within does.
TEST_F(PrivateFixture, OnlyALiveOneOfThePeersNewestChallengesCounts) {
  ConnectPrivate();
  TUdpProbe a(0, "127.0.0.3"), b(0, "127.0.0.4"), c(0, "127.0.0.5");
  const int port = form->UDPServer().LocalPort();
  std::string token[3];
  TUdpProbe* probes[] = {&a, &b, &c};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) now += kChallengeEvery;
    probes[i]->SendTo(port, bob.Message(EMessageForm::ToOne, "hi " + std::to_string(i)));
    const TOpenedAtPeer challenge = bob.Open(Next(*probes[i]));
    ASSERT_EQ(challenge.kind, EPrivateKind::PathChallenge) << i;
    token[i] = challenge.text;
  }
  static_assert(kMaxChallenges == 2, "the third pushed the first out");
  const auto respond = [&](TUdpProbe& from, const std::string& t) {
    from.SendTo(
        port, SealPrivate(*bob.channel, "bob", bob.secret, EPrivateKind::PathResponse, t).datagram);
    PumpFor(30ms);
    return form->Peers()[0].Host;
  };
  EXPECT_EQ(respond(a, token[0]), "127.0.0.2") << "pushed out by newer challenges";
  now += kChallengeLife - kChallengeEvery;  // b's challenge at the end of its life
  EXPECT_EQ(respond(b, token[1]), "127.0.0.2") << "at the end of its life";
  now += kChallengeEvery - 1ms;  // c's just within
  EXPECT_EQ(respond(c, token[2]), "127.0.0.5");
}

std::string OfferOf(unsigned char fill) {
  TRelaySecret secret;
  secret.fill(fill);
  return PrivateOfferPayload(secret);
}

// A peer's channel lives as long as the run: a key seen again, on a later connection or under
// another id, seals on from the counter it reached, never from 0 again.
TEST(PrivateChat, AChannelOutlivesItsConnectionAndItsCounterGoesOn) {
  TPrivateChat chat;
  const TKeyPair bob;
  const TPeerKey listed = ListedAs("bob", bob.Public());
  const std::string keys = *PrivateKeysPayload({listed});
  ASSERT_TRUE(chat.Offer(OfferOf(1), "abc").answer);
  const std::string code = SafetyCode(*chat.IdentityKey(), listed.signed_key.identity);
  EXPECT_EQ(chat.Keys(keys), Lines{"Private chat with bob: safety code " + code});
  EXPECT_EQ(chat.Keys(keys), Lines{}) << "the code again for a key already seen";
  TPrivateChannel* channel = chat.ChannelOf("bob");
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(chat.SafetyCodeOf("bob"), code);
  const std::uint64_t first = *PrivateCounterOf(chat.SealHello(*channel));

  chat.EndConnection();
  EXPECT_EQ(chat.ChannelOf("bob"), nullptr);
  EXPECT_EQ(chat.Keys(keys), Lines{}) << "keys without this connection's offer";
  ASSERT_TRUE(chat.Offer(OfferOf(2), "abc").answer);
  EXPECT_EQ(chat.Keys(*PrivateKeysPayload({ListedAs("bobby", bob.Public())})), Lines{})
      << "the code again for a key seen under another id";
  EXPECT_EQ(chat.SafetyCodeOf("bobby"), code);
  EXPECT_EQ(chat.ChannelOf("bobby"), channel);
  EXPECT_EQ(chat.ChannelOf("bob"), nullptr) << "no longer listed";
  EXPECT_EQ(*PrivateCounterOf(chat.SealMessage(*channel, EMessageForm::ToOne, "x")), first + 1);
  EXPECT_EQ(chat.ChannelCount(), 1u);
}

TEST(PrivateChat, AtTheBoundANewKeyStaysPlainAndNoChannelMakesRoom) {
  TPrivateChat chat(2);
  const TKeyPair a, b, c, d;
  ASSERT_TRUE(chat.Offer(OfferOf(1), "abc").answer);
  const Lines lines =
      chat.Keys(*PrivateKeysPayload({ListedAs("abc", *chat.PublicKey()), ListedAs("a", a.Public()),
                                     ListedAs("b", b.Public()), ListedAs("c", c.Public())}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Private chat with c: no room, this run keeps 2 peer keys already");
  EXPECT_NE(chat.ChannelOf("a"), nullptr);
  EXPECT_NE(chat.ChannelOf("b"), nullptr);
  EXPECT_EQ(chat.ChannelOf("c"), nullptr);
  EXPECT_EQ(chat.ChannelOf("abc"), nullptr) << "our own entry";
  // One line per connection; the kept channels stay private.
  EXPECT_EQ(chat.Keys(*PrivateKeysPayload({ListedAs("a", a.Public()), ListedAs("d", d.Public())})),
            Lines{});
  EXPECT_NE(chat.ChannelOf("a"), nullptr);
  EXPECT_EQ(chat.ChannelOf("d"), nullptr);
  EXPECT_EQ(chat.ChannelCount(), 2u);
  // Our own key under another id has no channel: no role could be chosen.
  const Lines own = chat.Keys(
      *PrivateKeysPayload({ListedAs("a", a.Public()), ListedAs("mirror", *chat.PublicKey())}));
  EXPECT_EQ(own, Lines{"Private chat with mirror: its key is refused"});
  EXPECT_EQ(chat.ChannelOf("mirror"), nullptr);
}

// The bound itself: ten frames of the most keys a frame lists fill it, one key more stays plain.
TEST(PrivateChat, TheRunKeepsExactlyTheBoundsChannels) {
  TPrivateChat chat;
  ASSERT_TRUE(chat.Offer(OfferOf(1), "abc").answer);
  std::size_t n = 0;
  const auto next_key = [&n] {
    TPeerKey entry{"u" + std::to_string(n % 1000), {}};
    TPublicKey key{};
    TIdentitySeed seed{};
    key.fill(0x42);
    seed.fill(0x42);
    for (std::size_t i = 0; i < sizeof n; ++i)
      key[i] = seed[i] = static_cast<unsigned char>(n >> (8 * i));
    entry.signed_key = SignedKeyFor(entry.id, TIdentity::FromSeed(seed), key);
    ++n;
    return entry;
  };
  while (chat.ChannelCount() < kMaxPrivateChannels) {
    std::vector<TPeerKey> frame;
    for (int i = 0; i < 1000; ++i) frame.push_back(next_key());
    ASSERT_EQ(chat.Keys(*PrivateKeysPayload(frame)).size(), 1000u);
  }
  EXPECT_EQ(chat.ChannelCount(), kMaxPrivateChannels);
  const TPeerKey beyond = next_key();
  EXPECT_EQ(chat.Keys(*PrivateKeysPayload({beyond})),
            Lines{"Private chat with " + beyond.id + ": no room, this run keeps " +
                  std::to_string(kMaxPrivateChannels) + " peer keys already"});
  EXPECT_EQ(chat.ChannelOf(beyond.id), nullptr);
  EXPECT_EQ(chat.ChannelCount(), kMaxPrivateChannels);
}

TEST(PrivateDrops, OneSummedLinePerIntervalAtMost) {
  const auto t0 = std::chrono::steady_clock::time_point() + 1h;
  TPrivateDrops drops;
  EXPECT_EQ(drops.Due(t0), std::nullopt) << "nothing dropped";
  EXPECT_EQ(drops.Note(EPrivateOpen::Replayed, t0), "Private datagrams dropped: 1 (1 replayed)");
  EXPECT_EQ(drops.Note(EPrivateOpen::BadAuth, t0 + kPrivateDropInterval - 1ns), std::nullopt);
  EXPECT_EQ(drops.Note(EPrivateOpen::BadAuth, t0 + kPrivateDropInterval - 1ns), std::nullopt);
  EXPECT_EQ(drops.Due(t0 + kPrivateDropInterval), "Private datagrams dropped: 2 (2 not authentic)");
  EXPECT_EQ(drops.Due(t0 + 3 * kPrivateDropInterval), std::nullopt);
}

}  // namespace
