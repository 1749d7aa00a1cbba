// The private datagram around the channel: the clear id and kind, the relay's MAC, the sealed
// part; who can check what, and the basic protocol's datagrams left alone.
#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KeyPair.h"
#include "PrivateDatagram.h"
#include "SessionKeys.h"

namespace {

constexpr std::string_view kAlice = "alice";
// Where each field of a datagram from "alice" starts.
constexpr std::size_t kMarkAt = kAlice.size();
constexpr std::size_t kKindAt = kMarkAt + 1;
constexpr std::size_t kMacAt = kKindAt + 1;
constexpr std::size_t kCounterAt = kMacAt + kRelayMacBytes;
constexpr std::size_t kCiphertextAt = kCounterAt + kCounterBytes;

TSessionKeys Keys(const TKeyPair& own, const TKeyPair& peer) {
  std::optional<TSessionKeys> keys = DeriveSessionKeys(own, peer.Public());
  if (!keys) throw std::logic_error("no session keys");
  return std::move(*keys);
}

TRelaySecret Secret(unsigned char b) {
  TRelaySecret s;
  s.fill(b);
  return s;
}

std::string Header(std::string_view id, EPrivateKind kind) {
  return std::string(id) + '\0' + static_cast<char>(kind);
}

std::string Mac(const TRelaySecret& secret, std::string_view covered) {
  unsigned char mac[kRelayMacBytes];
  crypto_generichash(mac, sizeof mac, reinterpret_cast<const unsigned char*>(covered.data()),
                     covered.size(), secret.data(), secret.size());
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

// Alice sends, Bob opens; Bob's lookup knows Alice only, and counts its calls.
class PrivateDatagramTest : public ::testing::Test {
 protected:
  TPrivateSealed Message(EMessageForm form, std::string_view text) {
    return SealPrivateMessage(at_alice_, kAlice, alice_secret_, form, text);
  }
  std::string MessageDatagram(std::string_view text = "hi") {
    TPrivateSealed sealed = Message(EMessageForm::ToOne, text);
    EXPECT_EQ(sealed.status, EPrivateSeal::Sealed);
    return std::move(sealed.datagram);
  }
  TPrivateOpened AtBob(std::string_view datagram) { return OpenPrivate(datagram, lookup_); }
  // A datagram from Alice of any kind and plaintext, as a client with other rules would send.
  std::string ByHand(EPrivateKind kind, std::string_view plaintext) {
    const std::string header = Header(kAlice, kind);
    const std::string sealed = at_alice_.Seal(plaintext, header).datagram;
    return header + Mac(alice_secret_, header + sealed) + sealed;
  }

  const TKeyPair alice_;
  const TKeyPair bob_;
  const TRelaySecret alice_secret_ = Secret(0xA1);
  TPrivateChannel at_alice_ = TPrivateChannel(Keys(alice_, bob_));
  TPrivateChannel at_bob_ = TPrivateChannel(Keys(bob_, alice_));
  int lookups_ = 0;
  TChannelLookup lookup_ = [this](std::string_view id) -> TPrivateChannel* {
    ++lookups_;
    return id == kAlice ? &at_bob_ : nullptr;
  };
};

TEST_F(PrivateDatagramTest, MessagesInBothFormsAndHellosRoundTrip) {
  const struct {
    EMessageForm form;
    std::string text;
  } cases[] = {
      {EMessageForm::ToOne, "hi"},
      {EMessageForm::ToAll, "hi all"},
      {EMessageForm::ToOne, ""},
      {EMessageForm::ToAll, std::string("nul\0 and \xff", 11)},
  };
  std::uint64_t counter = 0;
  for (const auto& c : cases) {
    const TPrivateSealed sealed = Message(c.form, c.text);
    ASSERT_EQ(sealed.status, EPrivateSeal::Sealed);
    EXPECT_EQ(sealed.datagram.size(), PrivateMessageOverhead(kAlice.size()) + c.text.size());
    EXPECT_EQ(SenderOfPrivate(sealed.datagram), kAlice);
    EXPECT_TRUE(RelayProofValid(sealed.datagram, alice_secret_));
    EXPECT_EQ(PrivateCounterOf(sealed.datagram), counter++);
    const TPrivateOpened opened = AtBob(sealed.datagram);
    EXPECT_EQ(opened.status, EPrivateOpen::Opened) << c.text;
    EXPECT_EQ(opened.sender, kAlice);
    EXPECT_EQ(opened.kind, EPrivateKind::Message);
    EXPECT_EQ(opened.form, c.form);
    EXPECT_EQ(opened.text, c.text);
  }

  const TPrivateSealed hello = SealPrivateHello(at_alice_, kAlice, alice_secret_);
  ASSERT_EQ(hello.status, EPrivateSeal::Sealed);
  // The shortest datagram there is: a message without its form byte.
  EXPECT_EQ(hello.datagram.size(), PrivateMessageOverhead(kAlice.size()) - 1);
  EXPECT_TRUE(RelayProofValid(hello.datagram, alice_secret_));
  const TPrivateOpened opened = AtBob(hello.datagram);
  EXPECT_EQ(opened.status, EPrivateOpen::Opened);
  EXPECT_EQ(opened.kind, EPrivateKind::Hello);
  EXPECT_EQ(opened.sender, kAlice);
  EXPECT_TRUE(opened.text.empty());
}

// The layout other implementations rely on: the clear header, a MAC computed here with
// libsodium alone, and a sealed part the channel opens under the clear header. The form is only
// inside: both forms give the same clear bytes.
TEST_F(PrivateDatagramTest, LayoutIsClearHeaderMacThenSealedPart) {
  const std::string to_one = Message(EMessageForm::ToOne, "same").datagram;
  const std::string to_all = Message(EMessageForm::ToAll, "same").datagram;
  for (const std::string& d : {to_one, to_all}) {
    EXPECT_EQ(d.substr(0, kMacAt), std::string("alice\0\x01", 7));
    const std::string sealed = d.substr(kCounterAt);
    EXPECT_EQ(d.substr(kMacAt, kRelayMacBytes), Mac(alice_secret_, d.substr(0, kMacAt) + sealed));
  }
  EXPECT_EQ(to_one.size(), to_all.size());
  EXPECT_EQ(to_one.substr(kCounterAt, kCounterBytes), std::string("\0\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(to_all.substr(kCounterAt, kCounterBytes), std::string("\x01\0\0\0\0\0\0\0", 8));

  const TOpened one = at_bob_.Open(to_one.substr(kCounterAt), to_one.substr(0, kMacAt));
  EXPECT_EQ(one.status, EOpen::Opened);
  EXPECT_EQ(one.plaintext, std::string("\0same", 5));
  const TOpened all = at_bob_.Open(to_all.substr(kCounterAt), to_all.substr(0, kMacAt));
  EXPECT_EQ(all.status, EOpen::Opened);
  EXPECT_EQ(all.plaintext, "\x01same");
  const std::string hello = SealPrivateHello(at_alice_, kAlice, alice_secret_).datagram;
  EXPECT_EQ(hello.substr(0, kMacAt), std::string("alice\0\x02", 7));
}

// One altered byte per field. The relay's proof covers every field but the MAC itself; the peer
// checks only the AEAD, which covers every field but the MAC: an altered MAC still opens at the
// peer, and fails at the relay. Bob's lookup here gives Alice's channel for any id, so that the
// AEAD, not the lookup, refuses an altered id. Afterwards the genuine datagram still opens: no
// refusal moved the window.
TEST_F(PrivateDatagramTest, AlteredFieldFailsTheRelayProofAndAllButTheMacFailAtThePeer) {
  lookup_ = [this](std::string_view) { return &at_bob_; };
  const struct {
    const char* field;
    std::size_t at;
    char to;  // the new byte
    EPrivateOpen at_peer;
  } cases[] = {
      {"id", 0, 'A', EPrivateOpen::BadAuth},
      {"id, last byte", kMarkAt - 1, 'f', EPrivateOpen::BadAuth},
      {"kind: message as hello", kKindAt, 2, EPrivateOpen::BadAuth},
      {"kind: unknown", kKindAt, 7, EPrivateOpen::BadKind},
      {"MAC", kMacAt, 0, EPrivateOpen::Opened},
      {"MAC, last byte", kCounterAt - 1, 0, EPrivateOpen::Opened},
      {"counter", kCounterAt, 0x7f, EPrivateOpen::BadAuth},
      {"ciphertext: the form byte", kCiphertextAt, 0, EPrivateOpen::BadAuth},
      {"ciphertext: the text", kCiphertextAt + 1, 0, EPrivateOpen::BadAuth},
      {"tag", kCiphertextAt + 3, 0, EPrivateOpen::BadAuth},
      {"tag, last byte", kCiphertextAt + 3 + kTagBytes - 1, 0, EPrivateOpen::BadAuth},
  };
  for (const auto& c : cases) {
    const std::string genuine = MessageDatagram("hi");
    ASSERT_EQ(genuine.size(), kCiphertextAt + 3 + kTagBytes);
    std::string altered = genuine;
    altered[c.at] = altered[c.at] == c.to ? static_cast<char>(c.to ^ 0x40) : c.to;
    EXPECT_FALSE(RelayProofValid(altered, alice_secret_)) << c.field;
    EXPECT_EQ(AtBob(altered).status, c.at_peer) << c.field;
    if (c.at_peer != EPrivateOpen::Opened) {
      EXPECT_EQ(AtBob(genuine).status, EPrivateOpen::Opened) << c.field;
    }
  }
}

// The 0x00 after the id changed: then nothing reads as a private datagram's id, and no channel
// is looked up (which of the two refusals depends on the MAC's bytes).
TEST_F(PrivateDatagramTest, AlteredMarkIsNeverLookedUp) {
  for (char to : {'\x01', ' ', 'x'}) {
    std::string altered = MessageDatagram();
    altered[kMarkAt] = to;
    const EPrivateOpen status = AtBob(altered).status;
    EXPECT_TRUE(status == EPrivateOpen::NotPrivate || status == EPrivateOpen::BadLayout)
        << static_cast<int>(status);
    EXPECT_FALSE(RelayProofValid(altered, alice_secret_));
  }
  EXPECT_EQ(lookups_, 0);
}

TEST_F(PrivateDatagramTest, CutAtEachFieldBoundary) {
  const std::string hello = SealPrivateHello(at_alice_, kAlice, alice_secret_).datagram;
  const std::string long_text(40, 't');
  const std::string message = MessageDatagram(long_text);
  const struct {
    const char* where;
    std::string datagram;
    EPrivateOpen status;
    bool names_sender;
  } cases[] = {
      {"empty", "", EPrivateOpen::NotPrivate, false},
      {"the id alone", hello.substr(0, kMarkAt), EPrivateOpen::NotPrivate, false},
      {"after the mark", hello.substr(0, kKindAt), EPrivateOpen::Truncated, true},
      {"after the kind", hello.substr(0, kMacAt), EPrivateOpen::Truncated, true},
      {"inside the MAC", hello.substr(0, kMacAt + 8), EPrivateOpen::Truncated, true},
      {"after the MAC", hello.substr(0, kCounterAt), EPrivateOpen::Truncated, true},
      {"after the counter", hello.substr(0, kCiphertextAt), EPrivateOpen::Truncated, true},
      {"a hello without its tag's last byte", hello.substr(0, hello.size() - 1),
       EPrivateOpen::Truncated, true},
      {"a message without its tag", message.substr(0, message.size() - kTagBytes),
       EPrivateOpen::BadAuth, true},
      {"a message without its last byte", message.substr(0, message.size() - 1),
       EPrivateOpen::BadAuth, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AtBob(c.datagram).status, c.status) << c.where;
    EXPECT_EQ(SenderOfPrivate(c.datagram).has_value(), c.names_sender) << c.where;
    EXPECT_FALSE(RelayProofValid(c.datagram, alice_secret_)) << c.where;
    // The relay reads a counter only where a whole sealed part could be.
    EXPECT_EQ(PrivateCounterOf(c.datagram).has_value(),
              c.status != EPrivateOpen::Truncated && c.status != EPrivateOpen::NotPrivate)
        << c.where;
  }
  EXPECT_EQ(AtBob(hello).status, EPrivateOpen::Opened);
  EXPECT_EQ(AtBob(message).status, EPrivateOpen::Opened);
}

TEST_F(PrivateDatagramTest, OnlyTheSendersRelaySecretProvesIt) {
  const std::string d = MessageDatagram();
  EXPECT_TRUE(RelayProofValid(d, alice_secret_));
  TRelaySecret last_byte = alice_secret_;
  last_byte.back() ^= 1;
  for (const TRelaySecret& other : {Secret(0), Secret(0xB0), last_byte})
    EXPECT_FALSE(RelayProofValid(d, other));
}

TEST_F(PrivateDatagramTest, UnknownSenderIsNamedAndNothingOpens) {
  const std::string d = MessageDatagram();
  lookup_ = [](std::string_view) { return nullptr; };
  const TPrivateOpened opened = AtBob(d);
  EXPECT_EQ(opened.status, EPrivateOpen::UnknownSender);
  EXPECT_EQ(opened.sender, kAlice);
  EXPECT_TRUE(opened.text.empty());
}

TEST_F(PrivateDatagramTest, SecondCopyIsReplayedAndOneBehindTheWindowTooOld) {
  const std::string first = MessageDatagram();
  EXPECT_EQ(AtBob(first).status, EPrivateOpen::Opened);
  EXPECT_EQ(AtBob(first).status, EPrivateOpen::Replayed);
  at_alice_ = TPrivateChannel(Keys(alice_, bob_), kReplayWindow);
  EXPECT_EQ(AtBob(MessageDatagram()).status, EPrivateOpen::Opened);
  EXPECT_EQ(AtBob(first).status, EPrivateOpen::TooOld);
}

// What the basic protocol sends a peer, from the shortest id to the longest, and a text that
// holds a 0x00 of its own: none is private, none names a sender, none reaches a lookup.
TEST_F(PrivateDatagramTest, BasicProtocolDatagramsAreNotPrivate) {
  std::vector<std::string> basic = {""};
  for (const std::string id : {"a", "alice", "0123456789"}) {
    basic.push_back(id + " : Noop Message");
    basic.push_back(id + " Send Message : hi");
    basic.push_back(id + "Send Message : hi");
    basic.push_back(id + std::string(" Send Message : \0\x01", 18));
    basic.push_back(id + std::string("Send Message : \0\x02", 17));
  }
  for (const std::string& d : basic) {
    EXPECT_EQ(AtBob(d).status, EPrivateOpen::NotPrivate) << d;
    EXPECT_FALSE(SenderOfPrivate(d)) << d;
    EXPECT_FALSE(RelayProofValid(d, alice_secret_)) << d;
    EXPECT_FALSE(PrivateCounterOf(d)) << d;
  }
  EXPECT_EQ(lookups_, 0);
}

// Ids before the 0x00 that no login holds: this form, but broken, and never looked up.
TEST_F(PrivateDatagramTest, IdNoLoginHoldsIsBadLayout) {
  const std::string rest = MessageDatagram().substr(kMarkAt);
  for (const std::string id : {"", " alice", "alice ", "al\x01ice", "al\x7f\x1f"}) {
    EXPECT_EQ(AtBob(id + rest).status, EPrivateOpen::BadLayout) << id;
    EXPECT_FALSE(SenderOfPrivate(id + rest)) << id;
  }
  EXPECT_EQ(lookups_, 0);
  // Eleven bytes before the 0x00: no id is that long, so not even this form.
  EXPECT_EQ(AtBob("0123456789A" + rest).status, EPrivateOpen::NotPrivate);
}

// A peer that authenticates a plaintext its kind does not allow is refused all the same.
TEST_F(PrivateDatagramTest, PlaintextThatBreaksItsKindIsBadLayout) {
  const struct {
    const char* what;
    EPrivateKind kind;
    std::string plaintext;
  } cases[] = {
      {"message without its form", EPrivateKind::Message, ""},
      {"message in form 2", EPrivateKind::Message, "\x02hi"},
      {"message in form 255", EPrivateKind::Message, "\xffhi"},
      {"hello with a text", EPrivateKind::Hello, "x"},
      {"challenge a byte short", EPrivateKind::PathChallenge, std::string(kPathToken - 1, 'c')},
      {"response a byte long", EPrivateKind::PathResponse, std::string(kPathToken + 1, 'r')},
  };
  for (const auto& c : cases) {
    const std::string d = ByHand(c.kind, c.plaintext);
    ASSERT_TRUE(RelayProofValid(d, alice_secret_));
    EXPECT_EQ(AtBob(d).status, EPrivateOpen::BadLayout) << c.what;
  }
  EXPECT_EQ(AtBob(ByHand(EPrivateKind::Message, std::string(1, '\x01') + "ok")).status,
            EPrivateOpen::Opened);
}

// Kinds this client does not know are refused before any lookup, yet the relay proves and
// carries them: newer clients may speak them.
TEST_F(PrivateDatagramTest, UnknownKindIsRefusedHereAndCarriedByTheRelay) {
  for (int kind : {0, 7, 255}) {
    const std::string d = ByHand(static_cast<EPrivateKind>(kind), "");
    EXPECT_EQ(AtBob(d).status, EPrivateOpen::BadKind) << kind;
    EXPECT_TRUE(RelayProofValid(d, alice_secret_)) << kind;
    EXPECT_EQ(SenderOfPrivate(d), kAlice);
  }
  EXPECT_EQ(lookups_, 0);
}

// The kinds whose body the layer above lays out carry it as it is, and the longest body fills
// the datagram; one byte more is refused.
TEST_F(PrivateDatagramTest, NumberedAndAckCarryTheirBodyWhole) {
  const std::string longest(MaxPrivateBody(kAlice.size()), 'x');
  for (const EPrivateKind kind : {EPrivateKind::Numbered, EPrivateKind::Ack}) {
    for (const std::string& body : {std::string("\x00\x01\xff", 3), std::string(), longest}) {
      const TPrivateSealed sealed = SealPrivate(at_alice_, kAlice, alice_secret_, kind, body);
      ASSERT_EQ(sealed.status, EPrivateSeal::Sealed);
      const TPrivateOpened opened = AtBob(sealed.datagram);
      ASSERT_EQ(opened.status, EPrivateOpen::Opened);
      EXPECT_EQ(opened.kind, kind);
      EXPECT_EQ(opened.text, body);
    }
    EXPECT_EQ(SealPrivate(at_alice_, kAlice, alice_secret_, kind, longest + "x").status,
              EPrivateSeal::TooLarge);
  }
}

// A datagram from a sender without a channel still says its kind, so the caller can tell a
// message worth keeping from a hello.
TEST_F(PrivateDatagramTest, AnUnknownSendersDatagramNamesItsKind) {
  for (const EPrivateKind kind :
       {EPrivateKind::Message, EPrivateKind::Hello, EPrivateKind::Numbered, EPrivateKind::Ack}) {
    const TPrivateOpened opened =
        OpenPrivate(ByHand(kind, "\x01x"), [](std::string_view) { return nullptr; });
    EXPECT_EQ(opened.status, EPrivateOpen::UnknownSender);
    EXPECT_EQ(opened.kind, kind);
  }
}

// The longest text fills kMaxPrivateDatagram exactly, for the shortest and the longest id; one
// byte more is refused without spending a counter.
TEST_F(PrivateDatagramTest, LongestTextFillsTheDatagramAndOneMoreSpendsNothing) {
  static_assert(MaxPrivateText(kUserIdMax) == 8192 - 10 - 2 - 16 - 8 - 1 - 16);
  for (const std::string id : {"a", "0123456789"}) {
    TPrivateChannel sender(Keys(alice_, bob_), 1000 * id.size());
    TPrivateChannel receiver(Keys(bob_, alice_));
    lookup_ = [&receiver](std::string_view) { return &receiver; };
    const std::string longest(MaxPrivateText(id.size()), 'x');
    const TPrivateSealed over =
        SealPrivateMessage(sender, id, alice_secret_, EMessageForm::ToAll, longest + "x");
    EXPECT_EQ(over.status, EPrivateSeal::TooLarge) << id;
    EXPECT_TRUE(over.datagram.empty());
    const TPrivateSealed sealed =
        SealPrivateMessage(sender, id, alice_secret_, EMessageForm::ToAll, longest);
    ASSERT_EQ(sealed.status, EPrivateSeal::Sealed) << id;
    EXPECT_EQ(sealed.datagram.size(), kMaxPrivateDatagram) << id;
    EXPECT_EQ(PrivateCounterOf(sealed.datagram), 1000 * id.size()) << id;
    const TPrivateOpened opened = AtBob(sealed.datagram);
    EXPECT_EQ(opened.status, EPrivateOpen::Opened) << id;
    EXPECT_EQ(opened.text, longest);
  }
}

TEST_F(PrivateDatagramTest, SealingRefusesAnIdNoLoginHoldsAndSpentCounters) {
  for (const std::string id : {"", " alice", "alice ", "a\nb", "0123456789A"}) {
    EXPECT_EQ(SealPrivateMessage(at_alice_, id, alice_secret_, EMessageForm::ToOne, "x").status,
              EPrivateSeal::BadId)
        << id;
    EXPECT_EQ(SealPrivateHello(at_alice_, id, alice_secret_).status, EPrivateSeal::BadId) << id;
  }
  EXPECT_EQ(PrivateCounterOf(MessageDatagram()), 0u);  // nothing was spent

  TPrivateChannel spent(Keys(alice_, bob_), kLastCounter);
  EXPECT_EQ(SealPrivateHello(spent, kAlice, alice_secret_).status, EPrivateSeal::CountersSpent);
  EXPECT_EQ(SealPrivateMessage(spent, kAlice, alice_secret_, EMessageForm::ToOne, "x").status,
            EPrivateSeal::CountersSpent);
}

}  // namespace
