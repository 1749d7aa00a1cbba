#include "UiTicker.h"

#include <system_error>

#include "SocketError.h"

TUiTicker::TUiTicker(TUiQueue& queue, std::chrono::steady_clock::duration period)
    : queue_(queue), period_(period) {}

TUiTicker::~TUiTicker() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TUiTicker::Start(std::function<void()> round) {
  round_ = std::move(round);
  {
    std::lock_guard lock(mu_);
    started_ = true;
    ++generation_;
  }
  cv_.notify_all();
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    Stop();
    throw EP2PError(std::string("Thread creation error: ") + e.code().message());
  }
}

void TUiTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    started_ = false;
    ++generation_;
  }
  cv_.notify_all();
}

bool TUiTicker::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

void TUiTicker::Loop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!started_) {
      cv_.wait(lock, [&] { return quit_ || started_; });
      continue;
    }
    const std::uint64_t generation = generation_;
    // A Start or Stop meanwhile begins the count again, or ends it.
    if (cv_.wait_for(lock, period_, [&] { return quit_ || generation_ != generation; })) continue;
    lock.unlock();
    try {
      queue_.Synchronize([this, generation] { RunRound(generation); });
    } catch (const EHandOffCancelled&) {
      return;  // the UI thread is going away and serves nobody any more
    } catch (...) {
      // A failing round is dropped; the next one comes a period later.
    }
    lock.lock();
  }
}

void TUiTicker::RunRound(std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || generation_ != generation) return;  // stopped while the round was queued
  }
  if (round_) round_();
}
