// When sets go out, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "SetPacer.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kInterval{100};

// A change at each of these times, with Due() checked at every millisecond from 0 to the
// end; a set is sent whenever it is due.
struct TCase {
  const char* what;
  std::vector<int> changes_ms;
  std::vector<int> sent_ms;
  // From..to (exclusive), users told to register have not yet.
  int awaiting_from_ms = -1, awaiting_to_ms = -1;
};

TEST(SetPacerTest,
     FirstChangeGoesAtOnceUnlessABurstIsRegisteringAndLaterOnesAtMostOncePerInterval) {
  const std::vector<TCase> cases = {
      {"nothing changed: nothing sent", {}, {}},
      {"a lone change goes at once", {5}, {5}},
      {"a burst: the first at once, the rest together one interval later",
       {0, 1, 2, 50, 99},
       {0, 100}},
      {"changes that keep coming: one set per interval",
       {0, 30, 60, 90, 120, 150, 180, 210},
       {0, 100, 200, 300}},
      {"a change after a quiet interval goes at once again", {0, 250, 260}, {0, 250, 350}},
      {"exactly one interval after the last set is not too early", {0, 100}, {0, 100}},
      {"a burst's first set waits for the users still to register", {0, 1, 2, 50}, {80}, 0, 80},
      {"but not beyond one interval from its first change", {10, 40, 90, 150}, {110, 250}, 0, 400},
      {"a lone change while nobody else is to register goes at once", {300}, {300}, 0, 250},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TSetPacer::TTime start{std::chrono::hours(1)};
    TSetPacer pacer(kInterval);
    std::vector<int> sent;
    std::size_t next_change = 0;
    for (int ms = 0; ms <= 500; ++ms) {
      const TSetPacer::TTime now = start + milliseconds(ms);
      while (next_change < c.changes_ms.size() && c.changes_ms[next_change] == ms) {
        pacer.Changed(now);
        ++next_change;
      }
      const bool awaiting = ms >= c.awaiting_from_ms && ms < c.awaiting_to_ms;
      const auto due = pacer.NextDue(awaiting);
      EXPECT_EQ(pacer.Due(now, awaiting), due && *due <= now);
      if (pacer.Due(now, awaiting)) {
        pacer.Sent(now);
        sent.push_back(ms);
        EXPECT_FALSE(pacer.NextDue(awaiting));
      }
    }
    EXPECT_EQ(sent, c.sent_ms);
  }
}

}  // namespace
