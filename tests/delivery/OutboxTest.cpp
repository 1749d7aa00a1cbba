#include <gtest/gtest.h>

#include "Outbox.h"

namespace {

using namespace std::chrono_literals;
using TTime = TDeliveryClock::time_point;

const TTime kStart = TTime() + 1h;

std::vector<std::uint64_t> Numbers(const std::vector<const TOutgoing*>& due) {
  std::vector<std::uint64_t> out;
  for (const TOutgoing* o : due) out.push_back(o->number);
  return out;
}

std::vector<std::string> Texts(const std::vector<TOutgoing>& gone) {
  std::vector<std::string> out;
  for (const TOutgoing& o : gone) out.push_back(o.text);
  return out;
}

TAckBlock Ack(std::uint64_t upto, std::vector<std::uint64_t> held = {},
              std::vector<std::uint64_t> skipped = {}) {
  TAckBlock ack;
  ack.upto = upto;
  for (const std::uint64_t n : held) ack.held.set(n - upto - 1);
  ack.skipped = std::move(skipped);
  return ack;
}

// Before any sample the first timeout, then doubling to the ceiling; each resend is a new due.
TEST(Outbox, UnansweredMessageBacksOffToTheCeiling) {
  TOutbox box;
  box.Add(EMessageForm::ToOne, "a", kStart);
  EXPECT_TRUE(box.TakeDue(kStart + kFirstResend - 1ns).empty());
  TTime at = kStart + kFirstResend;
  for (const auto next : {2000ms, 4000ms, 4000ms, 4000ms}) {
    EXPECT_EQ(Numbers(box.TakeDue(at)), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(box.TakeDue(at + next - 1ns).empty());
    at += next;
  }
  static_assert(kMaxResend == 4000ms);
}

// The timeout follows the round trip measured on messages sent once, within floor and ceiling.
TEST(Outbox, TimeoutFollowsTheRoundTripWithinItsBounds) {
  const struct {
    std::chrono::milliseconds rtt;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {100ms, kMinResend},   // 100 + 4 * 50 ms: the floor
      {200ms, 600ms},        // 200 + 4 * 100 ms
      {2000ms, kMaxResend},  // 2 + 4 * 1 s: the ceiling
  };
  for (const auto& c : cases) {
    TOutbox box;
    box.Add(EMessageForm::ToOne, "a", kStart);
    EXPECT_TRUE(box.Ack(Ack(1), kStart + c.rtt).empty());
    EXPECT_EQ(box.Timeout(), c.timeout) << c.rtt.count();
  }
  // A message resent says nothing of the round trip (which send was answered?).
  TOutbox box;
  box.Add(EMessageForm::ToOne, "a", kStart);
  box.TakeDue(kStart + kFirstResend);
  box.Ack(Ack(1), kStart + kFirstResend + 10ms);
  EXPECT_EQ(box.Timeout(), kFirstResend);
}

// Passed or held numbers are settled, skipped ones come back to be reported, and numbers never
// sent change nothing.
TEST(Outbox, AckSettlesReportsAndIgnoresWhatWasNeverSent) {
  TOutbox box;
  for (const char* text : {"one", "two", "three", "four", "five"})
    box.Add(EMessageForm::ToOne, text, kStart);
  EXPECT_TRUE(box.Ack(Ack(0, {9, 100}, {6, 7}), kStart + 10ms).empty());
  EXPECT_EQ(box.Count(), 5u);
  EXPECT_EQ(Texts(box.Ack(Ack(3, {5}, {2}), kStart + 10ms)), std::vector<std::string>{"two"});
  EXPECT_EQ(box.Count(), 1u);
  EXPECT_EQ(box.Floor(), 4u);
  EXPECT_TRUE(box.Ack(Ack(UINT64_MAX), kStart + 20ms).empty());
  EXPECT_EQ(box.Count(), 0u);
  EXPECT_EQ(box.Floor(), 6u);
}

// A later number held and an earlier one missing: the missing one goes again at once; resent
// already, only once a round trip has passed since that resend, and never within kMinRoundTrip
// however fast the peer acknowledges.
TEST(Outbox, AMissingNumberBeforeAHeldOneIsResentAtOnceThenAfterARoundTrip) {
  // The round trip measures about 90 ms (100 ms, then 1 ms); the floor is what counts.
  {
    TOutbox box;
    box.Add(EMessageForm::ToOne, "rtt", kStart);
    box.Ack(Ack(1), kStart + 100ms);
    const auto wait = kMinRoundTrip;
    const TTime t = kStart + 1s;
    box.Add(EMessageForm::ToOne, "lost", t);
    box.Add(EMessageForm::ToOne, "came", t);
    box.Add(EMessageForm::ToOne, "came too", t);
    EXPECT_TRUE(box.TakeDue(t + 1ms).empty());
    box.Ack(Ack(1, {3}), t + 1ms);
    EXPECT_EQ(Numbers(box.TakeDue(t + 1ms)), std::vector<std::uint64_t>{2});
    box.Ack(Ack(1, {4}), t + 1ms + wait - 1ns);
    EXPECT_TRUE(box.TakeDue(t + 1ms + wait - 1ns).empty()) << "within a round trip of its resend";
    box.Ack(Ack(1, {4}), t + 1ms + wait);
    EXPECT_EQ(Numbers(box.TakeDue(t + 1ms + wait)), std::vector<std::uint64_t>{2});
  }
}

// Held bits past the last number sent make nothing due, an `upto` past it settles only what
// was sent, and an early resend the caller cannot pay for waits for its timer, while the lowest
// at its timer goes unpaid.
TEST(Outbox, OnlyNumbersSentAreDueAndEarlyResendsArePaidFor) {
  TOutbox box;
  for (int i = 0; i < 3; ++i) box.Add(EMessageForm::ToOne, "m", kStart);
  TAckBlock beyond;
  beyond.upto = 0;
  beyond.held.set(3);  // number 4, never sent
  beyond.held.set(kAckWindow - 1);
  box.Ack(beyond, kStart + 1ms);
  EXPECT_TRUE(box.TakeDue(kStart + 1ms).empty());
  EXPECT_EQ(box.Count(), 3u);

  box.Ack(Ack(0, {3}), kStart + 2ms);  // 1 and 2 missing before a held one
  const auto refuse = [](const TOutgoing&) { return false; };
  EXPECT_TRUE(box.TakeDue(kStart + 2ms, refuse).empty());
  EXPECT_EQ(box.NextDue(), kStart + kFirstResend);
  EXPECT_EQ(Numbers(box.TakeDue(kStart + kFirstResend, refuse)), std::vector<std::uint64_t>{1})
      << "the probe, unpaid; 2 waits a timeout more";
  EXPECT_EQ(Numbers(box.TakeDue(kStart + 2 * kFirstResend)), std::vector<std::uint64_t>{2});

  EXPECT_TRUE(box.Ack(Ack(UINT64_MAX), kStart + 3s).empty());
  EXPECT_EQ(box.Count(), 0u);
  box.Add(EMessageForm::ToOne, "after", kStart + 3s);
  EXPECT_EQ(box.Floor(), 4u) << "numbering goes on from what was sent";
}

// kAckWindow numbers past the floor at most; settling the floor makes room.
TEST(Outbox, NoRoomAtTheWindowUntilTheFloorSettles) {
  TOutbox box;
  for (std::size_t i = 0; i < kAckWindow; ++i) {
    ASSERT_TRUE(box.HasRoom());
    box.Add(EMessageForm::ToOne, "x", kStart);
  }
  EXPECT_FALSE(box.HasRoom());
  box.Ack(Ack(0, {kAckWindow}), kStart + 10ms);  // the last one settles, the floor not
  EXPECT_FALSE(box.HasRoom());
  box.Ack(Ack(1), kStart + 10ms);
  EXPECT_TRUE(box.HasRoom());
}

// Given up exactly kDeliverWithin after the first send, resends or not; a path change makes
// everything due at once.
TEST(Outbox, ExpiryAndPathChange) {
  TOutbox box;
  box.Add(EMessageForm::ToOne, "old", kStart);
  box.Add(EMessageForm::ToOne, "new", kStart + 1s);
  box.DueNow(kStart + 1010ms);
  EXPECT_EQ(Numbers(box.TakeDue(kStart + 1010ms)), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(box.TakeExpired(kStart + kDeliverWithin - 1ns).empty());
  EXPECT_EQ(Texts(box.TakeExpired(kStart + kDeliverWithin)), std::vector<std::string>{"old"});
  EXPECT_EQ(Texts(box.TakeAll()), std::vector<std::string>{"new"});
  EXPECT_FALSE(box.NextDue());
}

// A peer that acknowledged nothing for kQuietPeer gets only the lowest waiting message, at its
// timer; the others wait with it, and go a timeout after an acknowledgement shows the path is
// back (unless acknowledged meanwhile: what the path held back may be arriving).
TEST(Outbox, AQuietPeerGetsOnlyTheLowestUntilItAnswers) {
  TOutbox box;
  for (int i = 0; i < 3; ++i) box.Add(EMessageForm::ToOne, "m", kStart);
  box.DueNow(kStart + kQuietPeer - 1ns);
  EXPECT_EQ(Numbers(box.TakeDue(kStart + kQuietPeer - 1ns)), (std::vector<std::uint64_t>{1, 2, 3}));
  box.DueNow(kStart + kQuietPeer);
  EXPECT_EQ(Numbers(box.TakeDue(kStart + kQuietPeer)), std::vector<std::uint64_t>{1});
  const TTime probe = kStart + kQuietPeer + kMaxResend;
  EXPECT_EQ(box.NextDue(), probe);
  EXPECT_TRUE(box.TakeDue(probe - 1ns).empty());
  EXPECT_EQ(Numbers(box.TakeDue(probe)), std::vector<std::uint64_t>{1});

  box.Ack(Ack(1), probe + 100ms);
  EXPECT_TRUE(box.TakeDue(probe + 100ms + kFirstResend - 1ns).empty());
  EXPECT_EQ(Numbers(box.TakeDue(probe + 100ms + kFirstResend)), (std::vector<std::uint64_t>{2, 3}));
}

}  // namespace
