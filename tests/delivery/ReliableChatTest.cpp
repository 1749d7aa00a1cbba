#include <gtest/gtest.h>

#include <memory>

#include "ReliableChat.h"
#include "SessionKeys.h"

namespace {

using namespace std::chrono_literals;
using TTime = TDeliveryClock::time_point;

const TTime kStart = TTime() + 1h;

std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

TEST(NotDeliveredLine, CutsAtFortyCharactersNeverInsideOne) {
  const std::string forty(kReportCut, 'a');
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"hi", "Not delivered to bob: hi"},
      {"", "Not delivered to bob: "},
      {forty, "Not delivered to bob: " + forty},
      {forty + "b", "Not delivered to bob: " + forty + "..."},
      // Forty two-byte characters fit whole; the 41st is cut off whole.
      {Repeat("\xc3\xa9", 41), "Not delivered to bob: " + Repeat("\xc3\xa9", 40) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(NotDeliveredLine("bob", c.text), c.line);
}

// Channels stand for peers; the bookkeeping never seals, so any keys do.
struct TPeers {
  std::vector<std::unique_ptr<TPrivateChannel>> channels;
  TReliableChat::TPeer Add(const std::string& id) {
    channels.push_back(
        std::make_unique<TPrivateChannel>(TSessionKeys(TSessionKey{}, TSessionKey{})));
    return {channels.back().get(), id};
  }
};

// A send is refused, with the reason, at the bound of one peer and at the bound of all; a
// settled message makes room again.
TEST(ReliableChat, SendsAreRefusedAtEachBound) {
  TPeers peers;
  TReliableChat chat;
  const TReliableChat::TPeer bob = peers.Add("bob");
  for (std::size_t i = 0; i < kAckWindow; ++i) {
    ASSERT_FALSE(chat.Refusal({bob}));
    chat.Send(bob, EMessageForm::ToOne, "x", kStart);
  }
  EXPECT_EQ(chat.Refusal({bob}),
            "Messages to bob not yet delivered: 128. Wait for them, then send again.");
  TAckBlock ack;
  ack.upto = 1;
  chat.Acked(bob, EncodeAck(ack), kStart + 10ms);
  EXPECT_FALSE(chat.Refusal({bob}));

  std::vector<TReliableChat::TPeer> others;
  while (chat.Unsettled() + others.size() < kMaxUnsettledTotal)
    others.push_back(peers.Add("p" + std::to_string(others.size())));
  EXPECT_FALSE(chat.Refusal(others));
  others.push_back(peers.Add("one more"));
  EXPECT_EQ(chat.Refusal(others),
            "Messages not yet delivered: 127. Wait for them, then send again.");
}

// Resends and acknowledgements come from the timers; a message given up, a skipped one and one
// to a peer that left are each reported once, and the count of unsettled follows.
TEST(ReliableChat, TimersAndReports) {
  TPeers peers;
  TReliableChat chat;
  const TReliableChat::TPeer bob = peers.Add("bob");
  const TReliableChat::TPeer carl = peers.Add("carl");
  chat.Send(bob, EMessageForm::ToOne, "first", kStart);
  chat.Send(bob, EMessageForm::ToOne, "second", kStart);
  chat.Send(carl, EMessageForm::ToAll, "to carl", kStart);
  chat.Received(bob, 1, 1, EMessageForm::ToOne, "hello", kStart);

  TReliableChat::TRound round = chat.Due(kStart + kAckDelay - 1ns);
  EXPECT_TRUE(round.acks.empty());
  round = chat.Due(kStart + kAckDelay);
  ASSERT_EQ(round.acks.size(), 1u);
  EXPECT_EQ(round.acks[0].id, "bob");
  EXPECT_EQ(DecodeAck(chat.AckBody(bob.channel))->upto, 1u);
  EXPECT_EQ(chat.Due(kStart + kFirstResend).sends.size(), 3u);

  TAckBlock skipped;
  skipped.upto = 2;
  skipped.skipped = {1};
  EXPECT_EQ(chat.Acked(bob, EncodeAck(skipped), kStart + 2s),
            std::vector<std::string>{"Not delivered to bob: first"});
  EXPECT_TRUE(chat.Acked(bob, "broken", kStart + 2s).empty());
  EXPECT_EQ(chat.Unsettled(), 1u);

  chat.Send(carl, EMessageForm::ToAll, "later", kStart + 10s);
  round = chat.Due(kStart + kDeliverWithin);
  ASSERT_EQ(round.lines.size(), 1u);
  EXPECT_EQ(round.lines[0].text, "Not delivered to carl: to carl");
  const auto left = chat.Left([&](const TReliableChat::TPeer& p) { return p.id == "bob"; });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "Not delivered to carl: later");
  EXPECT_EQ(chat.Unsettled(), 0u);
  EXPECT_TRUE(chat.Left([](const TReliableChat::TPeer&) { return false; }).empty());
}

}  // namespace
