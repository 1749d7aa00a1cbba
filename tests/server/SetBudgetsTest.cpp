// Each connection's byte budget of sets, on a clock the test moves by hand. At 1,000 bytes/s a
// byte takes exactly 1 ms, so every bound falls on a whole millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "SetBudgets.h"

namespace {

using std::chrono::milliseconds;
constexpr std::int64_t kRate = 1000;  // bytes/s
constexpr std::int64_t kBurst = 500;
const TTime kStart{std::chrono::hours(1)};

TTime At(int ms) {
  return kStart + milliseconds(ms);
}

struct TOffer {
  int at_ms;
  std::size_t bytes;
  bool goes;
};

TEST(SetBudgetsTest, SetGoesWhileTheBalanceIsNotNegativeAndThenCostsItsSize) {
  struct TCase {
    const char* what;
    std::vector<TOffer> offers;
  };
  const std::vector<TCase> cases = {
      {"a first set larger than the burst goes at once; the next waits for the debt",
       {{0, 2000, true}, {1499, 1, false}, {1500, 1, true}}},
      {"the burst goes back to back; at a balance of exactly zero one more goes, then none",
       {{0, 300, true}, {0, 200, true}, {0, 1, true}, {0, 1, false}, {1, 1, true}}},
      {"a long quiet time refills the burst and no more",
       {{0, 500, true}, {60'000, 501, true}, {60'000, 1, false}, {60'001, 1, true}}},
      {"a refused set costs nothing",
       {{0, 1000, true}, {100, 1000, false}, {200, 1000, false}, {500, 1000, true}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TSetBudgets budgets(kRate, kBurst);
    for (const TOffer& o : c.offers)
      EXPECT_EQ(budgets.TrySpend(7, o.bytes, At(o.at_ms)), o.goes) << "at " << o.at_ms << " ms";
  }
}

TEST(SetBudgetsTest, WaitingConnectionsAreDueWhenTheirBalanceIsBackToZeroInThatOrder) {
  TSetBudgets budgets(kRate, kBurst);
  EXPECT_FALSE(budgets.NextDue());
  ASSERT_TRUE(budgets.TrySpend(1, 900, At(0)));  // zero again at 400 ms
  ASSERT_TRUE(budgets.TrySpend(2, 700, At(0)));  // at 200 ms
  ASSERT_TRUE(budgets.TrySpend(3, 800, At(0)));  // at 300 ms, but it closes
  ASSERT_TRUE(budgets.TrySpend(4, 10, At(0)));   // never waits
  for (const TConnId conn : {1, 2, 3, 4, 1, 2}) budgets.TrySpend(conn, 100, At(10));
  budgets.Forget(3);
  EXPECT_EQ(budgets.NextDue(), At(200));
  EXPECT_TRUE(budgets.TakeDue(At(199)).empty());
  EXPECT_EQ(budgets.TakeDue(At(200)), std::vector<TConnId>{2}) << "once, however often refused";
  EXPECT_EQ(budgets.NextDue(), At(400)) << "the closed connection is no longer waited for";
  EXPECT_EQ(budgets.TakeDue(At(1000)), std::vector<TConnId>{1});
  EXPECT_FALSE(budgets.NextDue());
  EXPECT_TRUE(budgets.TrySpend(1, 100, At(1000))) << "due means its set may go";
  EXPECT_TRUE(budgets.TrySpend(3, kBurst + 1, At(1000))) << "a closed id starts afresh";
}

// A user that would take every set the moment it may, under sets of mixed sizes, over a long
// time: within any span it receives at most burst + rate * span + the last set, and about the
// rate over the whole time (the budget holds sets back, it does not lose them).
TEST(SetBudgetsTest, GreedyReceiverGetsAtMostBurstPlusRateTimesSpanPlusOneSet) {
  TSetBudgets budgets(kRate, kBurst);
  const std::vector<std::size_t> sizes = {100, 700, 2000, 50, 499, 1};
  struct TSent {
    int at_ms;
    std::size_t bytes;
  };
  std::vector<TSent> sent;
  constexpr int kMs = 20'000;
  for (int ms = 0, next = 0; ms < kMs; ++ms) {
    const std::size_t bytes = sizes[next % sizes.size()];
    if (budgets.TrySpend(1, bytes, At(ms))) {
      sent.push_back({ms, bytes});
      ++next;
    }
  }
  const std::size_t largest = *std::max_element(sizes.begin(), sizes.end());
  for (std::size_t first = 0; first < sent.size(); ++first) {
    std::int64_t total = 0;
    for (std::size_t last = first; last < sent.size(); ++last) {
      total += static_cast<std::int64_t>(sent[last].bytes);
      const std::int64_t span_ms = sent[last].at_ms - sent[first].at_ms;
      ASSERT_LE(total,
                kBurst + kRate * span_ms / 1000 + static_cast<std::int64_t>(sent[last].bytes))
          << "from " << sent[first].at_ms << " ms to " << sent[last].at_ms << " ms";
    }
  }
  std::int64_t total = 0;
  for (const TSent& s : sent) total += static_cast<std::int64_t>(s.bytes);
  EXPECT_GE(total, kRate * kMs / 1000 - static_cast<std::int64_t>(largest));
}

}  // namespace
