#include <gtest/gtest.h>

#include "SendBudget.h"

namespace {

using namespace std::chrono_literals;
using TTime = TSendBudget::TTime;

const TTime t0 = TTime() + 1000s;

TEST(SendBudget, AtMostTheLimitWithinAnyPeriodCountedFromEachSend) {
  TSendBudget budget(3, 10s);
  ASSERT_TRUE(budget.Take(t0));
  ASSERT_TRUE(budget.Take(t0 + 4s));
  ASSERT_TRUE(budget.Take(t0 + 4s));
  const struct {
    std::chrono::nanoseconds at;
    bool fits;
    std::size_t left_after;
  } steps[] = {
      {5s, false, 0},  {10s - 1ns, false, 0},
      {10s, true, 0},                   // the send at t0 left the period; one place, taken
      {13s, false, 0}, {14s, true, 1},  // both sends at 4 s left it
      {14s, true, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(budget.Take(t0 + s.at), s.fits) << s.at.count();
    EXPECT_EQ(budget.Left(t0 + s.at), s.left_after) << s.at.count();
  }
}

}  // namespace
