// Serving the UI queue from a test thread, as the event loop would, with bounded waits.
#pragma once

#include <chrono>

#include "UiQueue.h"

// Runs handed-off work until pred holds; false after the time-out.
template <class Pred>
bool PumpUntil(TUiQueue& queue, Pred pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    queue.WaitAndRunPending(std::chrono::milliseconds(10));
  }
  return true;
}

// Keeps serving the queue for a while, for checks that something does not happen.
inline void PumpFor(TUiQueue& queue, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end)
    queue.WaitAndRunPending(std::chrono::milliseconds(10));
}
