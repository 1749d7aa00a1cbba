/*
 * Times the sending of a changed set: Changed starts a wait, NextDue computes its end and Sent
 * clears it.
 */
#include "SetPacer.h"

#include <algorithm>

void TSetPacer::Changed(TTime now) {
  if (!waiting_) first_change_ = now;
  waiting_ = true;
}

bool TSetPacer::Due(TTime now, bool awaiting) const {
  const auto due = NextDue(awaiting);
  return due && *due <= now;
}

void TSetPacer::Sent(TTime now) {
  waiting_ = false;
  last_sent_ = now;
}

std::optional<TSetPacer::TTime> TSetPacer::NextDue(bool awaiting) const {
  if (!waiting_) return std::nullopt;
  TTime due = last_sent_ ? *last_sent_ + interval_ : TTime{};
  // A first change at 0 ms is held until 150 ms while users are awaited.
  if (awaiting) due = std::max(due, first_change_ + interval_);
  return due;
}
