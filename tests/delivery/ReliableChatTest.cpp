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
    ENotDelivered why;
    std::string line;
  } cases[] = {
      {"hi", ENotDelivered::NoAnswer, "Not delivered to bob (no answer within 30 s): hi"},
      {"hi", ENotDelivered::Left, "Not delivered to bob (left before answering): hi"},
      {"hi", ENotDelivered::Skipped, "Not delivered to bob (lost on the way): hi"},
      {"", ENotDelivered::Left, "Not delivered to bob (left before answering): "},
      {forty, ENotDelivered::Left, "Not delivered to bob (left before answering): " + forty},
      {forty + "b", ENotDelivered::Left,
       "Not delivered to bob (left before answering): " + forty + "..."},
      // Forty two-byte characters fit whole; the 41st is cut off whole.
      {Repeat("\xc3\xa9", 41), ENotDelivered::Left,
       "Not delivered to bob (left before answering): " + Repeat("\xc3\xa9", 40) + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(NotDeliveredLine("bob", c.text, c.why), c.line);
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

// Messages held for a gap stop at kMaxHeldTotal across peers: one more out of order is neither
// held nor acknowledged as held, while the next in order still shows.
TEST(ReliableChat, HeldMessagesStopAtTheBoundAcrossPeers) {
  TPeers peers;
  TReliableChat chat;
  static_assert(kMaxHeldTotal % kAckWindow == 0);
  for (std::size_t p = 0; p < kMaxHeldTotal / kAckWindow; ++p) {
    const TReliableChat::TPeer peer = peers.Add("p" + std::to_string(p));
    for (std::uint64_t n = 2; n <= kAckWindow; ++n)
      chat.Received(peer, n, 1, EMessageForm::ToOne, "m", kStart);
    ASSERT_EQ(DecodeAck(chat.AckBody(peer.channel))->held.count(), kAckWindow - 1);
  }
  // 8 peers of 127: 1,016 held, room for 8 more.
  const TReliableChat::TPeer last = peers.Add("last");
  const std::size_t room = kMaxHeldTotal - (kMaxHeldTotal / kAckWindow) * (kAckWindow - 1);
  for (std::uint64_t n = 2; n <= room + 2; ++n)
    chat.Received(last, n, 1, EMessageForm::ToOne, "m", kStart);
  EXPECT_EQ(DecodeAck(chat.AckBody(last.channel))->held.count(), room);
  EXPECT_EQ(chat.Received(last, 1, 1, EMessageForm::ToOne, "first", kStart).size(), room + 1)
      << "the next in order, and what it lets show";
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
            std::vector<std::string>{"Not delivered to bob (lost on the way): first"});
  EXPECT_TRUE(chat.Acked(bob, "broken", kStart + 2s).empty());
  EXPECT_EQ(chat.Unsettled(), 1u);

  chat.Send(carl, EMessageForm::ToAll, "later", kStart + 10s);
  round = chat.Due(kStart + kDeliverWithin);
  ASSERT_EQ(round.lines.size(), 1u);
  EXPECT_EQ(round.lines[0].text, "Not delivered to carl (no answer within 30 s): to carl");
  const auto left = chat.Left([&](const TReliableChat::TPeer& p) { return p.id == "bob"; });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, "Not delivered to carl (left before answering): later");
  EXPECT_EQ(chat.Unsettled(), 0u);
  EXPECT_TRUE(chat.Left([](const TReliableChat::TPeer&) { return false; }).empty());
}

}  // namespace

namespace {

// A fast stream is acknowledged every kAckEvery messages at once, not only after the delay.
TEST(ReliableChat, AFastStreamIsAcknowledgedEveryKAckEveryMessages) {
  TPeers peers;
  TReliableChat chat;
  const TReliableChat::TPeer bob = peers.Add("bob");
  std::uint64_t n = 0;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 1; i < kAckEvery; ++i) {
      chat.Received(bob, ++n, 1, EMessageForm::ToOne, "m", kStart);
      ASSERT_FALSE(chat.TakeAckNow(bob.channel, kStart)) << n;
    }
    chat.Received(bob, ++n, 1, EMessageForm::ToOne, "m", kStart);
    EXPECT_TRUE(chat.TakeAckNow(bob.channel, kStart)) << n;
    EXPECT_FALSE(chat.TakeAckNow(bob.channel, kStart)) << "taken once";
  }
  EXPECT_TRUE(chat.Due(kStart + kAckDelay).acks.empty()) << "nothing owed after the last";
}

// A gap that opens or closes is acknowledged at once; arrivals while it stays open are not.
TEST(ReliableChat, AGapThatOpensOrClosesIsAcknowledgedAtOnce) {
  TPeers peers;
  TReliableChat chat;
  const TReliableChat::TPeer bob = peers.Add("bob");
  const struct {
    std::uint64_t number;
    bool at_once;
  } arrivals[] = {{1, false}, {3, true}, {4, false}, {2, true}, {5, false}};
  for (const auto& a : arrivals) {
    chat.Received(bob, a.number, 1, EMessageForm::ToOne, "m", kStart);
    EXPECT_EQ(chat.TakeAckNow(bob.channel, kStart), a.at_once) << a.number;
  }
}

// A gap given up is told to the sender by an acknowledgement of its own, not only when the
// missing message comes again.
TEST(ReliableChat, AGapGivenUpIsAcknowledged) {
  TPeers peers;
  TReliableChat chat;
  const TReliableChat::TPeer bob = peers.Add("bob");
  chat.Received(bob, 2, 1, EMessageForm::ToOne, "two", kStart);
  ASSERT_TRUE(chat.TakeAckNow(bob.channel, kStart)) << "the gap opened";
  // Told again about every kAckDelay while it stays open, though nothing more comes: rounds
  // every 50 ms over the gap wait.
  std::size_t told = 0;
  for (auto at = kStart + 50ms; at < kStart + kGapWait; at += 50ms)
    told += chat.Due(at).acks.size();
  EXPECT_GE(told, kGapWait / kAckDelay - 2);
  EXPECT_LE(told, kGapWait / kAckDelay);
  const TReliableChat::TRound skipped = chat.Due(kStart + kGapWait);
  ASSERT_EQ(skipped.lines.size(), 1u);
  EXPECT_EQ(skipped.lines[0].shown->text, "two");
  std::size_t after = 0;
  for (auto at = kStart + kGapWait + 50ms; at <= kStart + kGapWait + kAckDelay; at += 50ms)
    after += chat.Due(at).acks.size();
  EXPECT_EQ(after, 1u) << "the skip told within kAckDelay";
  EXPECT_EQ(DecodeAck(chat.AckBody(bob.channel))->skipped, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(chat.Due(kStart + 10 * kGapWait).acks.empty()) << "no gap open any more";
  EXPECT_FALSE(chat.Pending());
}

// A chat at 20 messages a second each way, without loss and with a 20 ms path: each side sends
// its 20 messages and at most 1 / kAckDelay acknowledgements a second, well inside the relay's
// 50 datagrams a second per user, and nothing is resent or reported.
TEST(ReliableChat, AChatAtTwentyASecondEachWayStaysInsideTheRelaysRate) {
  TPeers peers;
  const TReliableChat::TPeer to_b = peers.Add("b");
  const TReliableChat::TPeer to_a = peers.Add("a");
  struct TSide {
    TReliableChat chat;
    TReliableChat::TPeer peer;
    std::size_t sent = 0;
    std::size_t shown = 0;
  } a{{}, to_b}, b{{}, to_a};
  struct TFlight {
    TTime at;
    TSide* to;
    std::optional<TReliableChat::TSend> message;  // else an acknowledgement
    std::string ack;
  };
  std::vector<TFlight> flights;
  constexpr auto kPath = 20ms;
  const auto deliver = [&](TTime now) {
    for (auto it = flights.begin(); it != flights.end();) {
      if (it->at > now) {
        ++it;
        continue;
      }
      TSide& side = *it->to;
      if (it->message) {
        const TOutgoing& m = it->message->message;
        side.shown +=
            side.chat.Received(side.peer, m.number, it->message->floor, m.form, m.text, now).size();
      } else {
        EXPECT_TRUE(side.chat.Acked(side.peer, it->ack, now).empty());
      }
      it = flights.erase(it);
    }
  };
  const auto round = [&](TSide& from, TSide& to, TTime now) {
    TReliableChat::TRound r = from.chat.Due(now);
    EXPECT_TRUE(r.sends.empty()) << "a resend without loss";
    EXPECT_TRUE(r.lines.empty());
    for (const auto& peer : r.acks) {
      flights.push_back({now + kPath, &to, std::nullopt, from.chat.AckBody(peer.channel)});
      ++from.sent;
    }
  };
  constexpr int kSeconds = 10;
  TTime now = kStart;
  for (int tick = 0; tick < kSeconds * 100; ++tick, now += 10ms) {
    if (tick % 5 == 0) {
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        flights.push_back(
            {now + kPath, to, from->chat.Send(from->peer, EMessageForm::ToOne, "m", now), {}});
        ++from->sent;
      }
    }
    deliver(now);
    round(a, b, now);
    round(b, a, now);
  }
  for (TSide* side : {&a, &b}) {
    EXPECT_EQ(side->shown, 20u * kSeconds);
    EXPECT_LE(side->sent, 25u * kSeconds);
  }
}

}  // namespace
