// The frames that set up private chat: the offer, the client's key, the keys of the listed
// users. Builders and readers agree, the bytes are the documented layout, and a reader refuses
// whole every payload that breaks it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "FrameReader.h"
#include "FrameSplitter.h"
#include "PathReport.h"
#include "PrivateFrames.h"
#include "Registry.h"
#include "SetBound.h"
#include "UserId.h"
#include "Wire.h"

namespace {

// The keys frame lists the users a client applies from a set, its own entry included.
static_assert(kMaxPrivateKeys == kMaxSetUsers + 1);
// The largest keys frame is far inside what the client reads from a server, and so is the key
// frame inside what the server reads from a client.
static_assert(kMaxPrivateKeysSize <= static_cast<std::size_t>(kMaxPayloadSize) / 100);
static_assert(kPrivateKeySize <= static_cast<std::size_t>(kMaxClientPayload));

template <std::size_t N>
std::array<unsigned char, N> Filled(unsigned char first) {
  std::array<unsigned char, N> a{};
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<unsigned char>(first + i * 7);
  return a;
}

template <std::size_t N>
std::string Str(const std::array<unsigned char, N>& a) {
  return std::string(a.begin(), a.end());
}

// A 10-byte id, different for each n below 10^10.
std::string LongId(std::size_t n) {
  std::string id = std::to_string(n);
  return std::string(kUserIdMax - id.size(), 'u') + id;
}

std::string Count(std::size_t n) {
  return {static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// A key, an identity and a signature of distinct bytes, each starting at first; the reader
// checks no signature (the client does).
TSignedKey SignedOf(std::size_t n) {
  const auto first = static_cast<unsigned char>(n);
  TSignedKey k{Filled<kWireKeyBytes>(first), Filled<kWireIdentityBytes>(first + 1),
               Filled<kWireSignatureBytes>(first + 2)};
  k.key[0] = k.identity[0] = static_cast<unsigned char>(n >> 8);
  return k;
}

std::string Str(const TSignedKey& k) {
  return Str(k.key) + Str(k.identity) + Str(k.signature);
}

std::string Entry(std::string_view id, const TSignedKey& key) {
  return static_cast<char>(id.size()) + std::string(id) + Str(key);
}

TEST(UserId, FollowsTheServersLoginRule) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"0123456789", true},
      {"a b", true},
      {"\x7f\xff", true},
      {"", false},
      {"0123456789A", false},
      {" a", false},
      {"a ", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"\x1f", false},
      {" ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUserId(c.id), c.valid) << c.id;
    // The server's login takes the same ids (the header carries no more than kUserIdMax bytes).
    if (c.id.size() > kUserIdMax) continue;
    TRegistry registry;
    EXPECT_EQ(registry.Login(1, c.id, 0) == ELogin::Accepted, c.valid) << c.id;
  }
}

TEST(PrivateFrames, OfferAndKeyRoundTripInTheDocumentedLayout) {
  const TRelaySecret secret = Filled<kRelaySecretBytes>(3);
  const std::string offer = PrivateOfferPayload(secret);
  EXPECT_EQ(offer, "\x02" + Str(secret));
  const TOfferRead offer_read = ReadPrivateOffer(offer);
  EXPECT_EQ(offer_read.status, EPrivateFrame::Read);
  EXPECT_EQ(offer_read.secret, secret);

  const TSignedKey key = SignedOf(200);
  EXPECT_EQ(PrivateKeyPayload(key), "\x02" + Str(key.key) + Str(key.identity) + Str(key.signature));
  const TKeyRead key_read = ReadPrivateKey(PrivateKeyPayload(key));
  EXPECT_EQ(key_read.status, EPrivateFrame::Read);
  EXPECT_EQ(key_read.signed_key, key);
}

// The client's frame has the login's header and goes through the server's splitter whole.
TEST(PrivateFrames, KeyFrameHasTheLoginHeaderAndTheServerSplitsIt) {
  const TSignedKey key = SignedOf(9);
  const std::string frame = PrivateKeyFrame("alice", key);
  const std::string header(
      "\x22\x05"
      "alice\0\0\0\0\0"
      "\x81\0\0\0",
      16);
  EXPECT_EQ(frame, header + "\x02" + Str(key));

  TFrameSplitter splitter;
  splitter.Append(frame.data(), frame.size());
  TClientFrame out;
  ASSERT_EQ(splitter.Next(out), TFrameSplitter::ENext::Frame);
  EXPECT_EQ(out.header.Cmd, CMD_PRIVATE_KEY);
  EXPECT_EQ(out.header.GetUserID(), "alice");
  EXPECT_EQ(ReadPrivateKey(out.payload).signed_key, key);
  EXPECT_EQ(splitter.Next(out), TFrameSplitter::ENext::NeedMore);
}

// Offer and key share one layout (version, then a fixed size), so one table serves both
// readers, each with its own size.
TEST(PrivateFrames, BrokenOfferOrKeyIsRefusedWhole) {
  const auto refusals = [](std::size_t size) {
    const std::string body = Str(Filled<kSignedKeyBytes>(1)).substr(0, size);
    const struct {
      const char* what;
      std::string payload;
      EPrivateFrame status;
    } cases[] = {
        {"empty", "", EPrivateFrame::WrongSize},
        {"version only", "\x02", EPrivateFrame::WrongSize},
        {"one byte short", "\x02" + body.substr(1), EPrivateFrame::WrongSize},
        {"one byte long", "\x02" + body + "x", EPrivateFrame::WrongSize},
        {"version 0", std::string(1, '\0') + body, EPrivateFrame::BadVersion},
        {"version 1", "\x01" + body, EPrivateFrame::BadVersion},
        {"version 3", "\x03" + body, EPrivateFrame::BadVersion},
        {"version 3, longer", "\x03" + body + body, EPrivateFrame::BadVersion},
    };
    return std::vector(std::begin(cases), std::end(cases));
  };
  for (const auto& c : refusals(kRelaySecretBytes)) {
    const TOfferRead offer = ReadPrivateOffer(c.payload);
    EXPECT_EQ(offer.status, c.status) << c.what;
    EXPECT_EQ(offer.secret, TRelaySecret{}) << c.what;
  }
  for (const auto& c : refusals(kSignedKeyBytes)) {
    const TKeyRead key = ReadPrivateKey(c.payload);
    EXPECT_EQ(key.status, c.status) << c.what;
    EXPECT_EQ(key.signed_key, TSignedKey{}) << c.what;
  }
  EXPECT_EQ(ReadPrivateKey("\x02" + Str(Filled<kRelaySecretBytes>(1))).status,
            EPrivateFrame::WrongSize)
      << "a key frame of version 1's size";
}

TEST(PrivateFrames, KeysRoundTripInTheDocumentedLayout) {
  const std::vector<TPeerKey> keys = {
      {"a", SignedOf(1)},
      {"0123456789", SignedOf(2)},
      {"b c\x7f\xff", SignedOf(3)},
  };
  const std::optional<std::string> payload = PrivateKeysPayload(keys);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, Count(3) + Entry("a", keys[0].signed_key) +
                          Entry("0123456789", keys[1].signed_key) +
                          Entry("b c\x7f\xff", keys[2].signed_key));
  const TKeysRead read = ReadPrivateKeys(*payload);
  EXPECT_EQ(read.status, EPrivateFrame::Read);
  EXPECT_EQ(read.keys, keys);

  // Nobody answered (yet): a frame of its own all the same, which says so.
  EXPECT_EQ(PrivateKeysPayload({}), Count(0));
  const TKeysRead none = ReadPrivateKeys(Count(0));
  EXPECT_EQ(none.status, EPrivateFrame::Read);
  EXPECT_TRUE(none.keys.empty());
}

TEST(PrivateFrames, KeysAtTheBoundAreReadAndOneMoreIsRefused) {
  std::vector<TPeerKey> keys;
  for (std::size_t i = 0; i <= kMaxPrivateKeys; ++i) keys.push_back({LongId(i), SignedOf(i)});
  const TPeerKey extra = keys.back();
  keys.pop_back();

  const std::optional<std::string> at_bound = PrivateKeysPayload(keys);
  ASSERT_TRUE(at_bound);
  EXPECT_EQ(at_bound->size(), kMaxPrivateKeysSize);
  const TKeysRead read = ReadPrivateKeys(*at_bound);
  EXPECT_EQ(read.status, EPrivateFrame::Read);
  EXPECT_EQ(read.keys, keys);

  // As the server sends it and the client reads it, in pieces of any size.
  const std::string frame = ServerFrame(CMD_PRIVATE_KEYS, *at_bound);
  std::size_t sent = 0;
  TFrameReader reader([&](void* p, std::size_t n) {
    n = std::min({n, frame.size() - sent, std::size_t{1000}});
    std::memcpy(p, frame.data() + sent, n);
    sent += n;
    return n;
  });
  TPacketHeader header;
  std::string payload;
  ASSERT_TRUE(reader.Next(header, payload));
  EXPECT_EQ(header.Cmd, CMD_PRIVATE_KEYS);
  EXPECT_EQ(payload, *at_bound);

  keys.push_back(extra);
  EXPECT_FALSE(PrivateKeysPayload(keys));
  const std::string over =
      Count(kMaxPrivateKeys + 1) + at_bound->substr(2) + Entry(extra.id, extra.signed_key);
  EXPECT_EQ(ReadPrivateKeys(over).status, EPrivateFrame::TooManyKeys);
}

TEST(PrivateFrames, BrokenKeysAreRefusedWhole) {
  const TSignedKey k = SignedOf(5);
  const TSignedKey k2 = SignedOf(50);
  const std::string ab = Entry("a", k) + Entry("b", k2);
  TSignedKey same_key = SignedOf(80), same_identity = SignedOf(90);
  same_key.key = k.key;
  same_identity.identity = k.identity;
  const struct {
    const char* what;
    std::string payload;
    EPrivateFrame status;
  } cases[] = {
      {"empty", "", EPrivateFrame::NoCount},
      {"half a count", std::string(1, '\0'), EPrivateFrame::NoCount},
      {"count over the bound", Count(kMaxPrivateKeys + 1) + ab, EPrivateFrame::TooManyKeys},
      {"count at its largest", Count(0xFFFF) + ab, EPrivateFrame::TooManyKeys},
      {"count above the entries", Count(3) + ab, EPrivateFrame::Truncated},
      {"count below the entries", Count(1) + ab, EPrivateFrame::TrailingBytes},
      {"no entries, one byte", Count(0) + "x", EPrivateFrame::TrailingBytes},
      {"one byte after the last entry", Count(2) + ab + "x", EPrivateFrame::TrailingBytes},
      {"key cut short", Count(2) + ab.substr(0, ab.size() - 1), EPrivateFrame::Truncated},
      {"id cut short", Count(1) + "\x05" + "ab", EPrivateFrame::Truncated},
      {"empty id", Count(2) + Entry("", k) + Entry("b", k2), EPrivateFrame::BadIdLength},
      {"id of 11 bytes", Count(1) + Entry("0123456789A", k), EPrivateFrame::BadIdLength},
      {"id with a control byte", Count(2) + Entry("a", k) + Entry("b\nc", k2),
       EPrivateFrame::BadId},
      {"id with a NUL", Count(1) + Entry(std::string("b\0c", 3), k), EPrivateFrame::BadId},
      {"blank first", Count(1) + Entry(" b", k), EPrivateFrame::BadId},
      {"blank last", Count(1) + Entry("b ", k), EPrivateFrame::BadId},
      {"id twice", Count(3) + ab + Entry("a", SignedOf(70)), EPrivateFrame::DuplicateId},
      {"a key under two ids", Count(3) + ab + Entry("c", same_key), EPrivateFrame::DuplicateKey},
      {"an identity under two ids", Count(3) + ab + Entry("c", same_identity),
       EPrivateFrame::DuplicateKey},
  };
  for (const auto& c : cases) {
    const TKeysRead read = ReadPrivateKeys(c.payload);
    EXPECT_EQ(read.status, c.status) << c.what;
    EXPECT_TRUE(read.keys.empty()) << c.what;
    EXPECT_FALSE(PrivateFrameFaultText(read.status).empty()) << c.what;
  }
}

// The server never builds a payload the client would refuse.
TEST(PrivateFrames, KeysThatBreakTheLayoutAreNotBuilt) {
  const TSignedKey k = SignedOf(1), k2 = SignedOf(60), k3 = SignedOf(120);
  TSignedKey same_key = k3, same_identity = k3;
  same_key.key = k.key;
  same_identity.identity = k.identity;
  const struct {
    const char* what;
    std::vector<TPeerKey> keys;
  } cases[] = {
      {"empty id", {{"", k}}},
      {"id of 11 bytes", {{"0123456789A", k}}},
      {"control byte", {{"a", k}, {"b\rc", k2}}},
      {"blank last", {{"b ", k}}},
      {"id twice", {{"a", k}, {"b", k2}, {"a", k3}}},
      {"a key under two ids", {{"a", k}, {"b", same_key}}},
      {"an identity under two ids", {{"a", k}, {"b", same_identity}}},
  };
  for (const auto& c : cases) EXPECT_FALSE(PrivateKeysPayload(c.keys)) << c.what;
}

// The report of a silent path: the header names the sender, the payload only the peer, and a
// payload that is no listed id is refused.
TEST(PathSilentFrame, LayoutAndBounds) {
  const std::string frame = PathSilentFrame("alice", "bob");
  ASSERT_EQ(frame.size(), kHeaderSize + 3);
  TRawHeader raw;
  std::copy_n(frame.begin(), kHeaderSize, raw.begin());
  const TPacketHeader h = DecodeHeader(raw);
  EXPECT_EQ(h.Cmd, CMD_PATH_SILENT);
  EXPECT_EQ(h.GetUserID(), "alice");
  EXPECT_EQ(h.DataSize, 3);
  EXPECT_EQ(ReadPathSilent(frame.substr(kHeaderSize)), "bob");

  const std::string longest(kUserIdMax, 'x');
  EXPECT_EQ(ReadPathSilent(longest), longest);
  for (const std::string& bad : {std::string(), longest + "x", std::string("b\x01b")})
    EXPECT_FALSE(ReadPathSilent(bad)) << bad;
}

}  // namespace
