/*
 * Keeps one waiting try as a due time that a ticker polls. When it passes, Round runs the stored
 * callback, whose outcome must come back through Again or Reached: no further try follows on its
 * own.
 */
#include "Reconnector.h"

TReconnector::TReconnector(TUiQueue& queue, std::chrono::steady_clock::duration tick, TClock now,
                           TRandomUnit random, TLog log)
    : now_(std::move(now)),
      schedule_(std::move(random)),
      log_(std::move(log)),
      ticker_(std::make_unique<TUiTicker>(queue, tick)) {}

void TReconnector::Begin(std::function<void()> try_once) {
  try_once_ = std::move(try_once);
  active_ = true;
  lost_at_ = now_();
  reached_at_.reset();
  schedule_.Reset();
  Again();
}

void TReconnector::Again() {
  if (!active_) return;
  const std::chrono::milliseconds delay = schedule_.Next();
  due_ = now_() + delay;
  log_("Reconnecting in " + std::to_string(WholeSecondsUp(delay)) + " s.");
  if (!ticker_->Started()) ticker_->Start([this] { Round(); });
}

void TReconnector::Reached() {
  Idle();
  schedule_.Reset();
  reached_at_ = now_();
}

void TReconnector::Stop() {
  Idle();
  reached_at_.reset();
}

void TReconnector::Idle() {
  active_ = false;
  due_.reset();
  ticker_->Stop();
}

void TReconnector::Round() {
  if (!due_ || now_() < *due_) return;
  // Cleared before the callback: a try that fails at once calls Again, whose new due time and
  // restarted ticker would otherwise be wiped.
  due_.reset();
  ticker_->Stop();
  // The try schedules the next one itself when it fails.
  if (try_once_) try_once_();
}
