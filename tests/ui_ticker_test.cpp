#include <gtest/gtest.h>

#include "Pump.h"
#include "UiTicker.h"

namespace {

using namespace std::chrono_literals;

// The test thread constructs the queue and so is the UI thread; it serves the queue by pumping.
class TickerFixture : public ::testing::Test {
 protected:
  TUiQueue queue;
  TUiTicker ticker{queue, 5ms};
  int rounds = 0;

  void Start() {
    ticker.Start([this] {
      EXPECT_TRUE(queue.IsUiThread());
      ++rounds;
    });
  }
  // A round handed over and waiting for the UI thread, which the test holds meanwhile.
  bool RoundQueued() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (queue.PendingCount() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  void TearDown() override { queue.Close(); }
};

TEST_F(TickerFixture, RunsRoundsOnTheUiThreadWhileStarted) {
  PumpFor(queue, 30ms);
  EXPECT_EQ(rounds, 0) << "a round before Start";
  Start();
  EXPECT_TRUE(ticker.Started());
  EXPECT_TRUE(PumpUntil(queue, [&] { return rounds >= 3; }));
}

TEST_F(TickerFixture, StopCancelsARoundAlreadyQueued) {
  Start();
  ASSERT_TRUE(RoundQueued());
  ticker.Stop();
  queue.RunPending();
  EXPECT_EQ(rounds, 0);
  PumpFor(queue, 50ms);
  EXPECT_EQ(rounds, 0);
  EXPECT_FALSE(ticker.Started());

  // A round queued for the earlier start does not run for the next one either.
  Start();
  ASSERT_TRUE(RoundQueued());
  ticker.Stop();
  Start();
  queue.RunPending();
  EXPECT_EQ(rounds, 0);
  EXPECT_TRUE(PumpUntil(queue, [&] { return rounds >= 1; }));
}

TEST_F(TickerFixture, AFailingRoundDoesNotStopTheNext) {
  ticker.Start([this] {
    if (++rounds == 1) throw std::runtime_error("send failed");
  });
  EXPECT_TRUE(PumpUntil(queue, [&] { return rounds >= 2; }));
}

TEST(Ticker, DestroyedWithARoundQueuedOnceTheQueueIsClosed) {
  TUiQueue queue;
  int rounds = 0;
  {
    TUiTicker ticker(queue, 1ms);
    ticker.Start([&] { ++rounds; });
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (queue.PendingCount() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_EQ(queue.PendingCount(), 1u);
    queue.Close();
  }  // joins: the closed queue released the thread
  EXPECT_EQ(rounds, 0);
}

}  // namespace
