#include <gtest/gtest.h>

#include "Inbox.h"

namespace {

using namespace std::chrono_literals;
using TTime = TDeliveryClock::time_point;

const TTime kStart = TTime() + 1h;

std::vector<std::string> Texts(const std::vector<TShown>& shown) {
  std::vector<std::string> out;
  for (const TShown& s : shown) out.push_back(s.text);
  return out;
}

// Arrivals within the gap wait: what shows, and what the acknowledgement says.
TEST(Inbox, ShowsOnceAndInOrder) {
  const struct {
    const char* what;
    std::vector<std::uint64_t> arrivals;
    std::vector<std::string> shown;
    std::uint64_t upto;
    std::vector<std::uint64_t> held;
  } cases[] = {
      {"in order", {1, 2, 3}, {"1", "2", "3"}, 3, {}},
      {"copies", {1, 1, 2, 1, 2}, {"1", "2"}, 2, {}},
      {"reordered", {2, 3, 1}, {"1", "2", "3"}, 3, {}},
      {"a gap", {1, 3, 4, 3}, {"1"}, 1, {3, 4}},
      {"the window's far edge", {kAckWindow}, {}, 0, {kAckWindow}},
      {"past the window", {1 + kAckWindow}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    TInbox in;
    std::vector<std::string> shown;
    for (const std::uint64_t n : c.arrivals)
      for (const std::string& t :
           Texts(in.Receive(n, 1, EMessageForm::ToOne, std::to_string(n), kStart, true)))
        shown.push_back(t);
    EXPECT_EQ(shown, c.shown) << c.what;
    const TAckBlock ack = in.Ack();
    EXPECT_EQ(ack.upto, c.upto) << c.what;
    std::vector<std::uint64_t> held;
    for (std::size_t i = 0; i < kAckWindow; ++i)
      if (ack.held[i]) held.push_back(ack.upto + 1 + i);
    EXPECT_EQ(held, c.held) << c.what;
    EXPECT_TRUE(ack.skipped.empty()) << c.what;
  }
}

// A gap waits kGapWait from the arrival after it; then the missing number is skipped, listed
// until the sender's floor passes it, and never shown when it comes late.
TEST(Inbox, AGapWaitsThenIsSkippedAndListedUntilTheFloorPassesIt) {
  TInbox in;
  in.Receive(1, 1, EMessageForm::ToOne, "1", kStart, true);
  in.Receive(3, 1, EMessageForm::ToAll, "3", kStart + 1s, true);
  EXPECT_TRUE(in.TakeDue(kStart + 1s + kGapWait - 1ns).empty());
  EXPECT_EQ(in.NextDue(), kStart + 1s + kGapWait);
  const std::vector<TShown> shown = in.TakeDue(kStart + 1s + kGapWait);
  ASSERT_EQ(Texts(shown), std::vector<std::string>{"3"});
  EXPECT_EQ(shown[0].form, EMessageForm::ToAll);
  EXPECT_EQ(in.Ack().upto, 3u);
  EXPECT_EQ(in.Ack().skipped, std::vector<std::uint64_t>{2});

  EXPECT_TRUE(in.Receive(2, 1, EMessageForm::ToOne, "2", kStart + 5s, true).empty());
  EXPECT_EQ(in.Ack().skipped, std::vector<std::uint64_t>{2});
  EXPECT_EQ(Texts(in.Receive(4, 3, EMessageForm::ToOne, "4", kStart + 6s, true)),
            std::vector<std::string>{"4"});
  EXPECT_TRUE(in.Ack().skipped.empty());
}

// The sender gave up below its floor: what is held beyond shows at once, nothing is listed.
// A floor far ahead (a faulty peer) jumps there.
TEST(Inbox, TheSendersFloorSettlesWhatItGaveUp) {
  TInbox in;
  in.Receive(4, 1, EMessageForm::ToOne, "4", kStart, true);
  EXPECT_EQ(Texts(in.Receive(5, 4, EMessageForm::ToOne, "5", kStart, true)),
            (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(in.Ack().upto, 5u);
  EXPECT_TRUE(in.Ack().skipped.empty());
  EXPECT_TRUE(in.Receive(7, UINT64_MAX, EMessageForm::ToOne, "7", kStart, true).empty());
  EXPECT_EQ(in.Ack().upto, UINT64_MAX - 1);
}

// Without room (the client's bound across peers) a message after a gap is not held, so not
// acknowledged, and comes again; the next in order always is.
TEST(Inbox, WithoutRoomOnlyTheNextInOrderIsTaken) {
  TInbox in;
  EXPECT_TRUE(in.Receive(2, 1, EMessageForm::ToOne, "2", kStart, false).empty());
  EXPECT_EQ(in.Held(), 0u);
  EXPECT_EQ(Texts(in.Receive(1, 1, EMessageForm::ToOne, "1", kStart, false)),
            std::vector<std::string>{"1"});
}

// A peer that keeps its floor at 1 and skips ahead cannot grow the list past its bound; the
// highest skipped numbers stay.
TEST(Inbox, SkippedListStaysWithinItsBound) {
  TInbox in;
  TTime t = kStart;
  for (std::uint64_t n = kAckWindow; n <= 4 * kAckWindow; n += kAckWindow) {
    in.Receive(n, 1, EMessageForm::ToOne, "x", t, true);
    t += kGapWait;
    in.TakeDue(t);
  }
  const TAckBlock ack = in.Ack();
  EXPECT_EQ(ack.upto, 4 * kAckWindow);
  ASSERT_EQ(ack.skipped.size(), kMaxSkipped);
  EXPECT_EQ(ack.skipped.back(), 4 * kAckWindow - 1);
  EXPECT_EQ(ack.skipped.front(), 3 * kAckWindow - 1);  // 385 to 511 and the one before 384
}

// A peer gone: everything held shows, in order, the gaps skipped.
TEST(Inbox, FlushShowsWhatIsHeld) {
  TInbox in;
  in.Receive(3, 1, EMessageForm::ToOne, "3", kStart, true);
  in.Receive(2, 1, EMessageForm::ToOne, "2", kStart, true);
  in.Receive(5, 1, EMessageForm::ToOne, "5", kStart, true);
  EXPECT_EQ(Texts(in.Flush()), (std::vector<std::string>{"2", "3", "5"}));
  EXPECT_EQ(in.Held(), 0u);
}

}  // namespace
