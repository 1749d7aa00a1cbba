#include <gtest/gtest.h>

#include <cstdint>

#include "ReplayWindow.h"

namespace {

using ECheck = TReplayWindow::ECheck;

struct TStep {
  std::uint64_t counter;
  ECheck expected;
  bool accept;  // the datagram authenticated: Accept follows a Fresh check
};

void Walk(TReplayWindow& window, std::initializer_list<TStep> steps) {
  int i = 0;
  for (const TStep& s : steps) {
    EXPECT_EQ(window.Check(s.counter), s.expected) << "step " << i << ", counter " << s.counter;
    if (s.accept) window.Accept(s.counter);
    ++i;
  }
}

constexpr std::uint64_t kStart = 5000;

TEST(ReplayWindow, EachCounterOnceAndNoneAsFarBehindAsTheWindow) {
  TReplayWindow window;
  Walk(window, {
                   {kStart, ECheck::Fresh, true},  // the first counter may be any
                   {kStart, ECheck::Replayed, false},
                   {kStart - 1, ECheck::Fresh, true},  // reordered: late but within the window
                   {kStart - 1, ECheck::Replayed, false},
                   {kStart - 7, ECheck::Fresh, false},  // forged: checked, never accepted...
                   {kStart - 7, ECheck::Fresh, true},   // ...so the genuine one still opens
                   {kStart - (kReplayWindow - 1), ECheck::Fresh, true},  // the oldest remembered
                   {kStart - (kReplayWindow - 1), ECheck::Replayed, false},
                   {kStart - kReplayWindow, ECheck::TooOld, false},  // one further: forgotten
                   {0, ECheck::TooOld, false},
                   {kStart + 1, ECheck::Fresh, true},
                   {kStart - (kReplayWindow - 1), ECheck::TooOld, false},  // the window moved on
                   {kStart - (kReplayWindow - 2), ECheck::Fresh, false},
               });
}

// A counter newer than the newest may take the bit of one accepted before that left the window:
// the bit must be clear, whether the window moved by one, by part of its size or past all of it,
// and only those bits are cleared.
TEST(ReplayWindow, BitsOfCountersLeavingTheWindowAreClearedForTheNewOnes) {
  TReplayWindow window;
  const std::uint64_t old = kStart - (kReplayWindow - 1);
  const std::uint64_t mid = kStart - 1000;
  const std::uint64_t far = kStart + 1100;  // 1098 ahead of old + kReplayWindow + 1
  const std::uint64_t jump = far + 5000;    // more than a window ahead
  Walk(window, {
                   {kStart, ECheck::Fresh, true},
                   {old, ECheck::Fresh, true},
                   {old + kReplayWindow + 1, ECheck::Fresh, true},  // moved by two
                   {old + kReplayWindow, ECheck::Fresh, false},     // old's bit
                   {old, ECheck::TooOld, false},
                   {mid, ECheck::Fresh, true},
                   {far, ECheck::Fresh, true},                   // moved by part of the window
                   {mid + kReplayWindow, ECheck::Fresh, false},  // mid's bit
                   {mid, ECheck::TooOld, false},
                   {kStart, ECheck::Replayed, false},  // still within: still remembered
                   {old + kReplayWindow + 1, ECheck::Replayed, false},
                   {jump, ECheck::Fresh, true},                         // past the whole window
                   {far + 2 * kReplayWindow, ECheck::Fresh, false},     // far's bit
                   {kStart + 2 * kReplayWindow, ECheck::Fresh, false},  // kStart's bit
                   {jump - (kReplayWindow - 1), ECheck::Fresh, false},
                   {far, ECheck::TooOld, false},
               });
}

TEST(ReplayWindow, TheLastCountersOfTheRange) {
  TReplayWindow window;
  Walk(window, {
                   {UINT64_MAX - 3, ECheck::Fresh, true},
                   {UINT64_MAX, ECheck::Fresh, true},
                   {UINT64_MAX, ECheck::Replayed, false},
                   {UINT64_MAX - 3, ECheck::Replayed, false},
                   {UINT64_MAX - 1, ECheck::Fresh, true},
                   {UINT64_MAX - kReplayWindow, ECheck::TooOld, false},
               });
}

}  // namespace
