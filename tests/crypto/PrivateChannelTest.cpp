/*
 * Runs two ends of an encrypted channel against each other, each with session keys derived from
 * its own pair and the other's public key. Seal turns a text and a clear header into a datagram;
 * Open needs the same header and reports a status along with the text. Both ends keep state
 * between calls: the sender its next counter, the receiver a window of the counters it has
 * accepted. Many cases therefore depend on the order of the calls, and tests that need a
 * particular counter build a separate sender for it.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KeyPair.h"
#include "PrivateChannel.h"
#include "SessionKeys.h"

namespace {

// The clear header each side's datagrams carry: here, the sender's id.
constexpr std::string_view kAliceHeader = "alice";
constexpr std::string_view kBobHeader = "bob";

// Bytes that step by 7 modulo 256: 3, 10, 17 and so on. As 7 is odd, the pattern repeats only
// after 256 bytes and runs through every byte value, zero included.
std::string Text(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// The order of the arguments matters: own comes first, and swapping the two gives the other side's
// keys. It throws because gtest's ASSERT macros need a function returning void, and this one also
// runs while the fixture's members are initialised.
TSessionKeys Keys(const TKeyPair& own, const TKeyPair& peer) {
  std::optional<TSessionKeys> keys = DeriveSessionKeys(own, peer.Public());
  if (!keys) throw std::logic_error("no session keys");
  return std::move(*keys);
}

// Alice and Bob, each with the keys derived on its own side.
class PrivateChannelTest : public ::testing::Test {
 protected:
  // Alice's side, its next datagram carrying next_counter.
  TPrivateChannel AliceSide(std::uint64_t next_counter = 0) {
    return TPrivateChannel(Keys(alice_, bob_), next_counter);
  }
  // What Alice sends with the given counter.
  std::string FromAlice(std::string_view text, std::uint64_t counter) {
    // A new channel for each call, so at_alice_ keeps its own counter. Two calls with the same
    // counter use the same key and nonce, so a receiver accepts only one of the results.
    TSealed sealed = AliceSide(counter).Seal(text, kAliceHeader);
    EXPECT_EQ(sealed.status, ESeal::Sealed);
    return sealed.datagram;
  }

  // The pairs must stay declared above the channels: members are initialised in the order of
  // declaration, and both channels derive their keys from these.
  const TKeyPair alice_;
  const TKeyPair bob_;
  TPrivateChannel at_alice_ = AliceSide();
  TPrivateChannel at_bob_ = TPrivateChannel(Keys(bob_, alice_));
};

TEST_F(PrivateChannelTest, RoundTripBothWays) {
  const std::string texts[] = {"hello", "", std::string("nul\0inside", 10), Text(1000)};
  for (const std::string& text : texts) {
    const TSealed to_bob = at_alice_.Seal(text, kAliceHeader);
    ASSERT_EQ(to_bob.status, ESeal::Sealed);
    EXPECT_EQ(to_bob.datagram.size(), text.size() + kSealOverhead);
    const TOpened at_bob = at_bob_.Open(to_bob.datagram, kAliceHeader);
    EXPECT_EQ(at_bob.status, EOpen::Opened);
    EXPECT_EQ(at_bob.plaintext, text);

    const TSealed to_alice = at_bob_.Seal(text, kBobHeader);
    ASSERT_EQ(to_alice.status, ESeal::Sealed);
    const TOpened at_alice = at_alice_.Open(to_alice.datagram, kBobHeader);
    EXPECT_EQ(at_alice.status, EOpen::Opened);
    EXPECT_EQ(at_alice.plaintext, text);
  }
  // The same text twice is two different datagrams: the counter moved on.
  EXPECT_NE(at_alice_.Seal("same", kAliceHeader).datagram,
            at_alice_.Seal("same", kAliceHeader).datagram);
}

// The layout other clients rely on: built here with libsodium alone, then opened by the channel.
TEST_F(PrivateChannelTest, LayoutIsTheCounterInClearThenTheAeadOutput) {
  // Eight different bytes, so that the order in the datagram can be read off: the lowest, 0x08,
  // comes first.
  const std::uint64_t counter = 0x0102030405060708;
  const std::string text = "layout";
  const std::string sealed = FromAlice(text, counter);
  EXPECT_EQ(sealed.substr(0, kCounterBytes), std::string("\x08\x07\x06\x05\x04\x03\x02\x01"));

  std::string by_hand(kSealOverhead + text.size(), '\0');
  for (std::size_t i = 0; i < kCounterBytes; ++i)
    by_hand[i] = static_cast<char>(counter >> (8 * i));
  // The counter fills the first 8 of the nonce's 24 bytes, low byte first; the rest stay zero.
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
  for (std::size_t i = 0; i < kCounterBytes; ++i)
    nonce[i] = static_cast<unsigned char>(counter >> (8 * i));
  // Writes the ciphertext and then the tag behind the counter. The header goes in as associated
  // data: it is authenticated, but it is not part of the output.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(by_hand.data() + kCounterBytes), nullptr,
      reinterpret_cast<const unsigned char*>(text.data()), text.size(),
      reinterpret_cast<const unsigned char*>(kAliceHeader.data()), kAliceHeader.size(), nullptr,
      nonce, Keys(alice_, bob_).Tx().data());
  EXPECT_EQ(by_hand, sealed);
  const TOpened opened = at_bob_.Open(by_hand, kAliceHeader);
  EXPECT_EQ(opened.status, EOpen::Opened);
  EXPECT_EQ(opened.plaintext, text);
}

// A changed byte anywhere fails, and the failure leaves the window as it was: the genuine
// datagram still opens afterwards.
TEST_F(PrivateChannelTest, AnAlteredByteAnywhereFailsAndMovesNothing) {
  const std::string text = Text(40);
  // Where the tag starts: 8 counter bytes and 40 of ciphertext put it at offset 48.
  const std::size_t tag = kCounterBytes + text.size();
  const struct {
    const char* where;
    std::size_t at;
  } cases[] = {
      {"counter, first byte", 0},
      {"counter, last byte", kCounterBytes - 1},
      {"ciphertext, first byte", kCounterBytes},
      {"ciphertext, middle", kCounterBytes + 20},
      {"ciphertext, last byte", tag - 1},
      {"tag, first byte", tag},
      {"tag, last byte", tag + kTagBytes - 1},
  };
  std::uint64_t counter = 100;
  for (const auto& c : cases) {
    // Each case takes a new counter, starting at 101, because a genuine datagram opens only once.
    const std::string genuine = FromAlice(text, ++counter);
    for (unsigned char flip : {0x01, 0x80}) {
      std::string altered = genuine;
      altered[c.at] = static_cast<char>(altered[c.at] ^ flip);
      EXPECT_EQ(at_bob_.Open(altered, kAliceHeader).status, EOpen::BadAuth) << c.where;
    }
    // Shows that the window moves only after authentication. A flipped bit in the counter's last
    // byte makes the counter enormous; had the window followed it, the genuine datagram would now
    // be too old.
    EXPECT_EQ(at_bob_.Open(genuine, kAliceHeader).status, EOpen::Opened) << c.where;
  }
}

// The limit is the 24 bytes that an empty text seals to: 23 bytes are Truncated, while "abc", 27
// bytes long and cut to 26, gets as far as the tag check and fails there. The whole datagrams come
// last and still open, so the cut copies did not use up their counters.
TEST_F(PrivateChannelTest, ShortDatagramsAreTruncatedFromTheOverheadDown) {
  const std::string empty_text = FromAlice("", 0);
  ASSERT_EQ(empty_text.size(), kSealOverhead);
  const std::string longer = FromAlice("abc", 1);
  const struct {
    std::string datagram;
    EOpen expected;
  } cases[] = {
      {"", EOpen::Truncated},
      {empty_text.substr(0, kCounterBytes), EOpen::Truncated},
      {empty_text.substr(0, kSealOverhead - 1), EOpen::Truncated},
      {longer.substr(0, longer.size() - 1), EOpen::BadAuth},  // long enough, but cut
      {empty_text, EOpen::Opened},
      {longer, EOpen::Opened},
  };
  for (const auto& c : cases)
    EXPECT_EQ(at_bob_.Open(c.datagram, kAliceHeader).status, c.expected) << c.datagram.size();
}

TEST_F(PrivateChannelTest, OnlyThePeerUnderItsHeaderOpens) {
  const TKeyPair carol;
  TPrivateChannel carol_to_bob(Keys(carol, bob_));
  const std::string from_carol = carol_to_bob.Seal("hi", kAliceHeader).datagram;
  // Bob's channel holds the keys shared with Alice, so using her header does not help a datagram
  // sealed with Carol's.
  EXPECT_EQ(at_bob_.Open(from_carol, kAliceHeader).status, EOpen::BadAuth);

  const std::string from_alice = at_alice_.Seal("hi", kAliceHeader).datagram;
  // Sent back to its sender: Alice's two directions have different keys.
  EXPECT_EQ(at_alice_.Open(from_alice, kAliceHeader).status, EOpen::BadAuth);
  // The header must match byte for byte, its length included: a trailing NUL or one changed letter
  // is enough to fail.
  for (std::string_view other : {std::string_view("mallory"), std::string_view(""),
                                 std::string_view("alice\0", 6), std::string_view("alicf")})
    EXPECT_EQ(at_bob_.Open(from_alice, other).status, EOpen::BadAuth) << other;
  EXPECT_EQ(at_bob_.Open(from_alice, kAliceHeader).status, EOpen::Opened);
}

TEST_F(PrivateChannelTest, ReorderedWithinTheWindowOpensOnceReplaysNever) {
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i)
    sent.push_back(at_alice_.Seal(std::to_string(i), kAliceHeader).datagram);
  // Number 9 goes first and sets the newest counter, so all the others arrive late and are
  // accepted from inside the window.
  for (int i : {9, 0, 5, 1, 2, 8, 3, 4, 7, 6}) {
    const TOpened opened = at_bob_.Open(sent[i], kAliceHeader);
    EXPECT_EQ(opened.status, EOpen::Opened) << i;
    EXPECT_EQ(opened.plaintext, std::to_string(i));
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(at_bob_.Open(sent[i], kAliceHeader).status, EOpen::Replayed) << i;
}

TEST_F(PrivateChannelTest, WindowBoundLateByWindowMinusOneOpensByWindowIsTooOld) {
  // Three windows up, so that subtracting each distance below stays at or above zero; the last
  // case lands exactly on counter 0.
  const std::uint64_t newest = 3 * kReplayWindow;
  ASSERT_EQ(at_bob_.Open(FromAlice("newest", newest), kAliceHeader).status, EOpen::Opened);
  const struct {
    std::uint64_t behind;
    EOpen expected;
  } cases[] = {
      {kReplayWindow - 1, EOpen::Opened},
      {kReplayWindow, EOpen::TooOld},
      {kReplayWindow + 1, EOpen::TooOld},
      {newest, EOpen::TooOld},
  };
  // With W for the window size, newest - (W - 1) is the oldest counter still accepted. A late
  // datagram does not move the newest one, so the cases do not disturb each other.
  for (const auto& c : cases)
    EXPECT_EQ(at_bob_.Open(FromAlice("late", newest - c.behind), kAliceHeader).status, c.expected)
        << c.behind;
}

// The largest plaintext leaves a datagram of exactly kMaxPrivateDatagram with its header.
TEST_F(PrivateChannelTest, LargestPlaintextFillsTheDatagramWithItsHeader) {
  // The 24 bytes are the 8 of the counter and the 16 of the tag. The header shares the same room:
  // with the five bytes of "alice", the longest text is 8168 - 5 = 8163.
  static_assert(kMaxPlaintext == 8192 - 24);
  const std::string long_header(kMaxPlaintext, 'h');
  const struct {
    std::string_view header;
    std::size_t text;
    ESeal expected;
  } cases[] = {
      {"", kMaxPlaintext, ESeal::Sealed},
      {"", kMaxPlaintext + 1, ESeal::TooLarge},
      {kAliceHeader, kMaxPlaintext - kAliceHeader.size(), ESeal::Sealed},
      {kAliceHeader, kMaxPlaintext - kAliceHeader.size() + 1, ESeal::TooLarge},
      {long_header, 0, ESeal::Sealed},
      {std::string_view(long_header.data(), kMaxPlaintext - 1), 1, ESeal::Sealed},
      {long_header + "h", 0, ESeal::TooLarge},
  };
  for (const auto& c : cases) {
    const std::string text = Text(c.text);
    const TSealed sealed = at_alice_.Seal(text, c.header);
    EXPECT_EQ(sealed.status, c.expected) << c.header.size() << " + " << c.text;
    // A refused text leaves no datagram to open.
    if (sealed.status != ESeal::Sealed) continue;
    EXPECT_LE(c.header.size() + sealed.datagram.size(), kMaxPrivateDatagram);
    const TOpened opened = at_bob_.Open(sealed.datagram, c.header);
    EXPECT_EQ(opened.status, EOpen::Opened);
    EXPECT_EQ(opened.plaintext, text);
  }
}

TEST_F(PrivateChannelTest, SealingStopsBeforeTheCounterCouldWrap) {
  // The next counter is the last one that may be used; kLastCounter itself is refused. Going past
  // it would wrap to 0 and repeat nonces under the same key.
  TPrivateChannel sender = AliceSide(kLastCounter - 1);
  const TSealed last = sender.Seal("last", kAliceHeader);
  ASSERT_EQ(last.status, ESeal::Sealed);
  EXPECT_EQ(last.datagram.substr(0, kCounterBytes),
            std::string("\xfe\xff\xff\xff\xff\xff\xff\xff"));
  // Tried twice to show that the refusal lasts and that a refused call does not move the counter
  // on.
  for (int i = 0; i < 2; ++i) {
    const TSealed refused = sender.Seal("more", kAliceHeader);
    EXPECT_EQ(refused.status, ESeal::CountersSpent);
    EXPECT_TRUE(refused.datagram.empty());
  }
  // The receiver has accepted nothing yet and still takes a counter near the top of the range: a
  // jump forward has no limit here.
  EXPECT_EQ(at_bob_.Open(last.datagram, kAliceHeader).status, EOpen::Opened);
}

}  // namespace
