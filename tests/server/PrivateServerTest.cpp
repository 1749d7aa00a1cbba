// Private chat's frames over real loopback sockets: the offer after the login, the client's
// answer, and the keys frame after each set; clients of the basic protocol see only the offer.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "PrivateFrames.h"
#include "ServerFixture.h"
#include "SignedKeys.h"

namespace {

using namespace std::chrono_literals;

// The key a user of this test answers with: each fill byte is one person.
TSignedKey KeyOf(const std::string& id, unsigned char fill) {
  return SignedKeyFor(id, fill);
}

// The frames that arrive until the stream stays quiet for a while.
std::vector<TServerFrame> FramesUntilQuiet(TTestClient& tcp) {
  std::vector<TServerFrame> out;
  while (auto f = tcp.Next(300ms)) out.push_back(std::move(*f));
  return out;
}

std::vector<std::uint8_t> Commands(const std::vector<TServerFrame>& frames) {
  std::vector<std::uint8_t> out;
  for (const TServerFrame& f : frames) out.push_back(f.cmd);
  return out;
}

class PrivateServerTest : public ServerTest {
 protected:
  // Logs in and reads the offer that follows command 16. `answers` go in the login's segment:
  // the server reads them with the login, before it sends anything, so they are handled before
  // any registration the test sends later.
  std::unique_ptr<TTestUser> LogInOffered(const std::string& id, const std::string& answers = {}) {
    auto user = std::make_unique<TTestUser>(TcpPort(), id);
    user->tcp.Send(LoginFrame(id) + answers);
    const auto open = user->tcp.Next();
    EXPECT_TRUE(open && open->cmd == CMD_OPEN_UDP) << id << " got no command 16";
    const auto offer = user->tcp.Next();
    EXPECT_TRUE(offer && offer->cmd == CMD_PRIVATE_OFFER) << id << " was not offered";
    if (offer) {
      EXPECT_EQ(ReadPrivateOffer(offer->payload).status, EPrivateFrame::Read);
    }
    return user;
  }
  std::unique_ptr<TTestUser> LogInAnswering(const std::string& id, unsigned char fill) {
    return LogInOffered(id, PrivateKeyFrame(id, KeyOf(id, fill)));
  }

  // Reads the user's frames until the set `want`; every set on the way must be followed at once
  // by a keys frame. Returns the keys of the one after `want`.
  static std::optional<std::vector<TPeerKey>> KeysAfterSet(TTestUser& user,
                                                           const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto f = user.tcp.Next();
      if (!f) break;
      if (f->cmd != CMD_CONN_INFO_SET) continue;
      const auto keys = user.tcp.Next();
      if (!keys || keys->cmd != CMD_PRIVATE_KEYS) {
        ADD_FAILURE() << user.id << ": no keys frame right after a set";
        return std::nullopt;
      }
      const TKeysRead read = ReadPrivateKeys(keys->payload);
      EXPECT_EQ(read.status, EPrivateFrame::Read);
      if (f->payload == want) return read.keys;
    }
    ADD_FAILURE() << user.id << " never got the set " << want;
    return std::nullopt;
  }
};

// A client of the basic protocol: what it received before, and one offer right after command
// 16, which it ignores; never a keys frame, whoever else answered.
TEST_F(PrivateServerTest, BasicClientGetsOneOfferAfterCommand16AndNoKeysFrame) {
  TTestUser basic(TcpPort(), "bob");
  basic.tcp.Login("bob");
  auto ours = LogInAnswering("alice", 1);
  const auto first = FramesUntilQuiet(basic.tcp);
  EXPECT_EQ(Commands(first), (std::vector<std::uint8_t>{CMD_OPEN_UDP, CMD_PRIVATE_OFFER}));
  Register(basic);
  Register(*ours);
  const std::string both = SetOf({{"bob", basic.udp.Port()}, {"alice", ours->udp.Port()}});
  ASSERT_TRUE(KeysAfterSet(*ours, both));
  std::vector<TServerFrame> sets;
  for (auto f = basic.tcp.Next(); f; f = basic.tcp.Next(300ms)) {
    EXPECT_EQ(f->cmd, CMD_CONN_INFO_SET);
    sets.push_back(std::move(*f));
  }
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.back().payload, both);
}

TEST_F(PrivateServerTest, EachConnectionIsOfferedAFreshSecret) {
  std::set<std::string> secrets;
  for (const std::string id : {"a", "b", "c", "d"}) {
    TTestClient tcp(TcpPort());
    tcp.Login(id);
    ASSERT_EQ(tcp.Next()->cmd, CMD_OPEN_UDP);
    const auto offer = tcp.Next();
    ASSERT_TRUE(offer && offer->cmd == CMD_PRIVATE_OFFER);
    EXPECT_EQ(offer->payload.size(), kPrivateOfferSize);
    secrets.insert(offer->payload);
  }
  EXPECT_EQ(secrets.size(), 4u);
}

// alice and carol answer, bob (basic) does not: each set alice and carol receive is followed by
// the keys of its users who answered, in the set's order.
TEST_F(PrivateServerTest, ClientsThatAnsweredGetTheKeysOfTheSetsUsersAfterEverySet) {
  auto alice = LogInAnswering("alice", 1);
  Register(*alice);
  EXPECT_EQ(KeysAfterSet(*alice, SetOf({{"alice", alice->udp.Port()}})),
            (std::vector<TPeerKey>{{"alice", KeyOf("alice", 1)}}));
  auto bob = LogInOffered("bob");
  Register(*bob);
  const std::string two = SetOf({{"alice", alice->udp.Port()}, {"bob", bob->udp.Port()}});
  EXPECT_EQ(KeysAfterSet(*alice, two), (std::vector<TPeerKey>{{"alice", KeyOf("alice", 1)}}));
  auto carol = LogInAnswering("carol", 3);
  Register(*carol);
  const std::string three =
      SetOf({{"alice", alice->udp.Port()}, {"bob", bob->udp.Port()}, {"carol", carol->udp.Port()}});
  const std::vector<TPeerKey> both{{"alice", KeyOf("alice", 1)}, {"carol", KeyOf("carol", 3)}};
  EXPECT_EQ(KeysAfterSet(*alice, three), both);
  EXPECT_EQ(KeysAfterSet(*carol, three), both);

  alice.reset();
  const std::string after = SetOf({{"bob", bob->udp.Port()}, {"carol", carol->udp.Port()}});
  EXPECT_EQ(KeysAfterSet(*carol, after), (std::vector<TPeerKey>{{"carol", KeyOf("carol", 3)}}));
  for (auto f = bob->tcp.Next(300ms); f; f = bob->tcp.Next(300ms))
    EXPECT_NE(f->cmd, CMD_PRIVATE_KEYS) << "bob never answered";
}

// A key that comes after the set listing its user went out: the set's text does not change,
// so its keys go alone to those who answered, once.
TEST_F(PrivateServerTest, AKeyRecordedAfterTheSetReachesTheOthersInAKeysFrameOfItsOwn) {
  auto alice = LogInAnswering("alice", 1);
  Register(*alice);
  auto dave = LogInOffered("dave");
  Register(*dave);
  const std::string both = SetOf({{"alice", alice->udp.Port()}, {"dave", dave->udp.Port()}});
  EXPECT_EQ(KeysAfterSet(*alice, both), (std::vector<TPeerKey>{{"alice", KeyOf("alice", 1)}}));
  ASSERT_EQ(dave->tcp.NextSet(), both);
  dave->tcp.Send(PrivateKeyFrame("dave", KeyOf("dave", 4)));
  const std::vector<TPeerKey> keys{{"alice", KeyOf("alice", 1)}, {"dave", KeyOf("dave", 4)}};
  for (TTestUser* user : {alice.get(), dave.get()}) {
    const auto frames = FramesUntilQuiet(user->tcp);
    ASSERT_EQ(Commands(frames), std::vector<std::uint8_t>{CMD_PRIVATE_KEYS}) << user->id;
    EXPECT_EQ(ReadPrivateKeys(frames[0].payload).keys, keys) << user->id;
  }
}

// Broken answers and a second one are ignored and the connection kept: the first valid key is
// the one the others see.
TEST_F(PrivateServerTest, BrokenOrSecondAnswersAreIgnoredAndTheConnectionKept) {
  auto alice = LogInAnswering("alice", 1);
  Register(*alice);
  ASSERT_TRUE(KeysAfterSet(*alice, SetOf({{"alice", alice->udp.Port()}})));
  const std::string valid = PrivateKeyPayload(KeyOf("eve", 5));
  std::string other_version = valid;
  other_version[0] = static_cast<char>(kPrivateVersion + 1);
  std::string answers;
  for (const std::string& broken : {valid.substr(1), valid + "x", other_version, std::string()})
    answers +=
        ClientFrame(CMD_PRIVATE_KEY, "eve", static_cast<std::int32_t>(broken.size()), broken);
  answers += PrivateKeyFrame("eve", KeyOf("eve", 5)) + PrivateKeyFrame("eve", KeyOf("eve", 6));
  auto eve = LogInOffered("eve", answers);
  Register(*eve);
  const std::string both = SetOf({{"alice", alice->udp.Port()}, {"eve", eve->udp.Port()}});
  const std::vector<TPeerKey> keys{{"alice", KeyOf("alice", 1)}, {"eve", KeyOf("eve", 5)}};
  EXPECT_EQ(KeysAfterSet(*alice, both), keys);
  EXPECT_EQ(KeysAfterSet(*eve, both), keys);
  eve->tcp.Send(PrivateKeyFrame("eve", KeyOf("eve", 7)));
  EXPECT_TRUE(eve->tcp.StaysOpen(300ms));
  EXPECT_TRUE(alice->tcp.StaysOpen(300ms)) << "a later key changed nothing";
}

}  // namespace
