// A thread that offers a round of work to the UI thread every period while it is started.
//
// Each round is handed over with TUiQueue::Synchronize and runs on the UI thread; the next
// period is counted from the end of that round, so rounds never come closer than the period.
// Start and Stop run on the UI thread and never wait for the thread: a round already queued
// when Stop runs does nothing. The thread ends with the object, or for good once the queue is
// closed.
//
// Destruction precondition (as for the other workers of the queue): the thread may wait in a
// hand-off, so either close the queue first or keep serving it while destroying.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "UiQueue.h"

class TUiTicker {
 public:
  TUiTicker(TUiQueue& queue, std::chrono::steady_clock::duration period);
  ~TUiTicker();
  TUiTicker(const TUiTicker&) = delete;
  TUiTicker& operator=(const TUiTicker&) = delete;

  // The first round comes one period from now. Starts the thread the first time; throws
  // EP2PError("Thread creation error: ...") when the system has no thread for it.
  void Start(std::function<void()> round);
  // No round runs after this returns, until the next Start.
  void Stop();
  bool Started() const;

 private:
  void Loop();
  void RunRound(std::uint64_t generation);

  TUiQueue& queue_;
  const std::chrono::steady_clock::duration period_;
  std::function<void()> round_;  // written and called on the UI thread only

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool quit_ = false;
  std::uint64_t generation_ = 0;  // changes with every Start and Stop
  std::thread thread_;
};
