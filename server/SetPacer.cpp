/*
 * Both questions, whether a set is due and when, are answered from one computed time.
 */
#include "SetPacer.h"

bool TSetPacer::Due(TTime now) const {
  const auto due = NextDue();
  return due && *due <= now;
}

void TSetPacer::Sent(TTime now) {
  waiting_ = false;
  last_sent_ = now;
}

std::optional<TSetPacer::TTime> TSetPacer::NextDue() const {
  if (!waiting_) return std::nullopt;
  // The clock's epoch counts as long past, so the first set is due at once.
  if (!last_sent_) return TTime{};
  return *last_sent_ + interval_;
}
