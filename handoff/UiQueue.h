// Hands work from worker threads to the UI thread and waits for it.
//
// A worker's call is queued under one lock, the toolkit is asked to wake the UI thread, and the
// worker waits until the UI thread has run the call; a failure of the call is raised again on
// the worker. Calls run one at a time, in the order queued. The toolkit only supplies the
// wake-up: it must make the UI thread call RunPending() soon, also inside modal loops.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

// Raised on a worker whose call will never run because the queue was closed.
class EHandOffCancelled : public std::runtime_error {
 public:
  EHandOffCancelled() : std::runtime_error("Hand-off cancelled") {}
};

class TUiQueue {
 public:
  // The constructing thread is the UI thread.
  TUiQueue();
  ~TUiQueue();
  TUiQueue(const TUiQueue&) = delete;
  TUiQueue& operator=(const TUiQueue&) = delete;

  // Called with the lock held; must only post a message, never run the queue itself.
  void SetWakeUp(std::function<void()> wake);

  // On the UI thread runs fn at once; elsewhere queues it and waits until it has run.
  // Rethrows fn's failure; throws EHandOffCancelled once the queue is closed.
  void Synchronize(const std::function<void()>& fn);

  // UI thread: runs every call queued so far. Returns how many ran.
  int RunPending();
  bool HasPending() const { return PendingCount() > 0; }
  std::size_t PendingCount() const;
  // UI thread: waits up to the timeout for a call to be queued, then runs the queue.
  int WaitAndRunPending(std::chrono::milliseconds timeout);

  // Refuses new calls and cancels the queued ones, so that no worker waits for a UI thread
  // that will not serve it again. Used at shutdown.
  void Close();
  bool IsUiThread() const { return std::this_thread::get_id() == ui_thread_; }

 private:
  struct Request;

  std::thread::id ui_thread_;
  mutable std::mutex mu_;
  std::condition_variable pending_cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::function<void()> wake_;
  bool closed_ = false;
};
