/*
 * Checks how a worker thread hands a call to the UI thread through TUiQueue and blocks until the
 * call has run, failed or been cancelled. The test's own thread builds the queue and acts as the
 * UI thread; where there are workers, it lets a call be queued, then runs it or closes the queue.
 * Plain variables shared with a worker are read only after its join, while those read earlier are
 * atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Pump.h"
#include "UiQueue.h"

namespace {

using namespace std::chrono_literals;

// Waits, without running anything, until n calls are queued; false after 5 s.
bool WaitQueued(const TUiQueue& q, std::size_t n) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (q.PendingCount() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(HandOff, OnTheUiThreadRunsAtOnce) {
  TUiQueue q;
  bool ran = false;
  q.Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(q.HasPending());
}

TEST(HandOff, WorkerWaitsUntilItsCallRanOnTheUiThread) {
  TUiQueue q;
  std::atomic<bool> returned{false};
  std::thread::id ran_on;
  std::thread worker([&] {
    q.Synchronize([&] { ran_on = std::this_thread::get_id(); });
    returned = true;
  });
  ASSERT_TRUE(WaitQueued(q, 1));
  // Gives a worker that wrongly returns early the time to set the flag before it is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned) << "the worker went on before its call ran";
  q.RunPending();
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(HandOff, CallsRunInQueueOrderOneAtATime) {
  TUiQueue q;
  std::vector<int> order;
  std::vector<std::thread> workers;
  // Each worker queues only after the previous call was queued, so the queue order is known.
  for (int i = 0; i < 4; ++i) {
    // Copies i, as the loop changes it while the worker is still alive.
    workers.emplace_back([&, i] { q.Synchronize([&, i] { order.push_back(i); }); });
    // Nothing is run until RunPending below, so after worker i the count is i + 1.
    ASSERT_TRUE(WaitQueued(q, static_cast<std::size_t>(i + 1)));
  }
  q.RunPending();
  for (auto& w : workers) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(HandOff, FailureIsRaisedAgainOnTheWorker) {
  TUiQueue q;
  std::string caught;
  std::thread worker([&] {
    try {
      q.Synchronize([] { throw std::runtime_error("bad frame"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  ASSERT_TRUE(WaitQueued(q, 1));
  q.RunPending();
  worker.join();
  EXPECT_EQ(caught, "bad frame");
}

TEST(HandOff, WakeUpIsAskedForEachQueuedCall) {
  TUiQueue q;
  std::atomic<int> wakes{0};
  q.SetWakeUp([&] { ++wakes; });
  std::thread worker([&] { q.Synchronize([] {}); });
  // Both conditions matter: the queue is also empty before the worker has queued its call, and a
  // wake-up alone does not show that the call was taken.
  ASSERT_TRUE(PumpUntil(q, [&] { return wakes > 0 && !q.HasPending(); }));
  worker.join();
  EXPECT_EQ(wakes, 1);
}

TEST(HandOff, CloseCancelsWaitingAndLaterCalls) {
  TUiQueue q;
  std::atomic<int> cancelled{0};
  bool ran = false;
  std::thread first([&] {
    try {
      q.Synchronize([&] { ran = true; });
    } catch (const EHandOffCancelled&) {
      ++cancelled;
    }
  });
  ASSERT_TRUE(WaitQueued(q, 1));
  // Nothing runs the queued call, so only its cancellation can release the first worker for the
  // join.
  q.Close();
  first.join();
  std::thread later([&] {
    try {
      q.Synchronize([&] { ran = true; });
    } catch (const EHandOffCancelled&) {
      ++cancelled;
    }
  });
  later.join();
  EXPECT_EQ(cancelled, 2);
  EXPECT_FALSE(ran);
}

}  // namespace
