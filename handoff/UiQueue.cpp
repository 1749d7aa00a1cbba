/*
 * Runs workers' calls on the UI thread while each worker blocks for the outcome. A request is
 * queued under the mutex, taken out in a batch by the UI thread, run with the mutex free, then
 * marked done under it, which wakes its worker. Closing marks the queued requests cancelled
 * instead, but a batch already taken out still runs.
 */
#include "UiQueue.h"

#include <utility>

struct TUiQueue::Request {
  // Points at the caller's own function, which stays alive because Synchronize does not return
  // before done is set.
  const std::function<void()>* fn;
  std::exception_ptr failure;
  bool done = false;
  bool cancelled = false;
  std::condition_variable done_cv;
};

TUiQueue::TUiQueue() : ui_thread_(std::this_thread::get_id()) {}

TUiQueue::~TUiQueue() {
  Close();
}

void TUiQueue::SetWakeUp(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void TUiQueue::Synchronize(const std::function<void()>& fn) {
  // Queued from here, the call would wait for the very thread that has to run it.
  if (IsUiThread()) {
    fn();
    return;
  }
  auto req = std::make_shared<Request>();
  req->fn = &fn;
  std::unique_lock lock(mu_);
  if (closed_) throw EHandOffCancelled();
  queue_.push_back(req);
  pending_cv_.notify_all();
  if (wake_) wake_();
  req->done_cv.wait(lock, [&] { return req->done; });
  if (req->cancelled) throw EHandOffCancelled();
  // Take the failure out under the lock so this thread, which goes on using the exception,
  // also holds its last reference rather than the UI thread that drops the request.
  if (std::exception_ptr failure = std::exchange(req->failure, nullptr)) {
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

int TUiQueue::RunPending() {
  std::deque<std::shared_ptr<Request>> batch;
  {
    std::lock_guard lock(mu_);
    // Requests queued while this batch runs stay for the next call.
    batch.swap(queue_);
  }
  for (auto& req : batch) {
    std::exception_ptr failure;
    try {
      (*req->fn)();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mu_);
    req->failure = std::move(failure);  // the worker, not this thread, drops it last
    req->done = true;
    req->done_cv.notify_all();
  }
  return static_cast<int>(batch.size());
}

std::size_t TUiQueue::PendingCount() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

int TUiQueue::WaitAndRunPending(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mu_);
    pending_cv_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
  }
  return RunPending();
}

void TUiQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (auto& req : queue_) {
    req->cancelled = true;
    req->done = true;
    req->done_cv.notify_all();
  }
  queue_.clear();
}
