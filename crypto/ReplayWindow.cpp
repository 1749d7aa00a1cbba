#include "ReplayWindow.h"

TReplayWindow::ECheck TReplayWindow::Check(std::uint64_t counter) const {
  if (!any_ || counter > newest_) return ECheck::Fresh;
  if (newest_ - counter >= kReplayWindow) return ECheck::TooOld;
  return seen_.test(counter % kReplayWindow) ? ECheck::Replayed : ECheck::Fresh;
}

void TReplayWindow::Accept(std::uint64_t counter) {
  if (!any_) {
    any_ = true;
    newest_ = counter;
  } else if (counter > newest_) {
    const std::uint64_t ahead = counter - newest_;
    if (ahead >= kReplayWindow) {
      seen_.reset();
    } else {
      // The bits of the counters the window leaves now serve the new ones, not seen yet. Counted
      // down from `ahead` so that a counter of 2^64 - 1 ends the loop.
      for (std::uint64_t step = ahead; step > 0; --step)
        seen_.reset((newest_ + step) % kReplayWindow);
    }
    newest_ = counter;
  } else if (newest_ - counter >= kReplayWindow) {
    return;  // not Fresh: its bit now belongs to a newer counter
  }
  seen_.set(counter % kReplayWindow);
}
