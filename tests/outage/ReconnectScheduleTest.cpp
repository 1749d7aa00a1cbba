#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <vector>

#include "ReconnectSchedule.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(ReconnectSchedule, GrowsFromASecondWithinItsJitterUpToTheCap) {
  // The random source at both ends of its range gives both ends of each delay's range.
  const struct {
    const char* name;
    double unit;
    std::vector<milliseconds> first;  // the first delays, in order
    milliseconds capped;              // every delay once the growth passed the cap
  } cases[] = {
      {"factor 1", 1.0, {1000ms, 1200ms, 1440ms, 1728ms}, 30s},
      {"factor 1/2", 0.0, {500ms, 600ms, 720ms, 864ms}, 15s},
      {"halfway", 0.5, {750ms, 900ms, 1080ms, 1296ms}, 22500ms},
  };
  for (const auto& c : cases) {
    TReconnectSchedule schedule([&] { return c.unit; });
    for (const milliseconds expected : c.first) EXPECT_EQ(schedule.Next(), expected) << c.name;
    for (int k = 0; k < 100; ++k) schedule.Next();
    EXPECT_EQ(schedule.Next(), c.capped) << c.name;
    schedule.Reset();
    EXPECT_EQ(schedule.Next(), c.first.front()) << c.name << ": a new loss starts anew";
  }
}

TEST(ReconnectSchedule, ARandomSourceOutOfItsRangeStaysWithinTheBounds) {
  for (const double unit : {-3.0, 7.0}) {
    TReconnectSchedule schedule([&] { return unit; });
    for (int k = 0; k < 60; ++k) {
      const milliseconds d = schedule.Next();
      EXPECT_GE(d, 500ms);
      EXPECT_LE(d, kMaxReconnectDelay);
    }
  }
}

// A server back after a 20 s outage is tried within about 5 s, whatever the jitter: no delay
// that starts within the first 20 s is longer than that.
TEST(ReconnectSchedule, AfterTwentySecondsTheTriesAreStillAtMostFiveSecondsApart) {
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const std::vector<std::function<double()>> sources = {[] { return 0.0; }, [] { return 1.0; },
                                                        [&] { return uniform(engine); }};
  for (const auto& source : sources) {
    TReconnectSchedule schedule(source);
    milliseconds at{0};
    while (at < 20s) {
      const milliseconds d = schedule.Next();
      EXPECT_LE(d, 5s) << "a try at " << at.count() << " ms";
      at += d;
    }
  }
}

TEST(ReconnectSchedule, TheLogSaysWholeSecondsRoundedUp) {
  const struct {
    milliseconds delay;
    long long seconds;
  } cases[] = {{0ms, 0}, {1ms, 1}, {1000ms, 1}, {1001ms, 2}, {30000ms, 30}};
  for (const auto& c : cases) EXPECT_EQ(WholeSecondsUp(c.delay), c.seconds) << c.delay.count();
}

}  // namespace
