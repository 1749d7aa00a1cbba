/*
 * Keeps a sliding window of send times, dropping those a full period old before each answer.
 */
#include "SendBudget.h"

void TSendBudget::Forget(TTime now) {
  while (!sent_.empty() && now - sent_.front() >= period_) sent_.pop_front();
}

bool TSendBudget::Take(TTime now) {
  Forget(now);
  if (sent_.size() >= limit_) return false;
  sent_.push_back(now);
  return true;
}

std::size_t TSendBudget::Left(TTime now) {
  Forget(now);
  // Cannot wrap below zero, since Take stops adding at limit_.
  return limit_ - sent_.size();
}
