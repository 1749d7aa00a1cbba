#include "LabLoop.h"

#include <string>
#include <thread>

void TLabLoop::Hold() {
  held_ = true;
  reported_ = queue_.PendingCount();
  window_.Emit("HOLD| ", "on");
}

void TLabLoop::Step() {
  queue_.RunPending();
  window_.Emit("HOLD| ", "step");
  // What the step caused may be queued already; the next Serve reports it after this line.
  reported_ = 0;
}

void TLabLoop::Release() {
  held_ = false;
  window_.Emit("HOLD| ", "off");
}

void TLabLoop::Serve(std::chrono::milliseconds timeout) {
  if (!held_) {
    queue_.WaitAndRunPending(timeout);
    return;
  }
  std::this_thread::sleep_for(timeout);
  const std::size_t pending = queue_.PendingCount();
  if (pending == reported_) return;
  reported_ = pending;
  window_.Emit("QUEUED| ", std::to_string(pending));
}
