/*
 * Decides whether a lost connection is won back and tracks what a new one still owes. A try goes
 * through TryBegins, LoggedIn and SetCame; TakeOfferRenew in between settles the owed offer.
 * RidesOut must be asked before Lost, which clears the refusal it judges by.
 */
#include "Relogin.h"

#include "OwnFrames.h"

TRelogin::TRelogin(TUiQueue& queue, std::chrono::steady_clock::duration tick, TClock now,
                   TRandomUnit random, TLog log)
    : reconnector_(queue, tick, std::move(now), std::move(random), log), log_(std::move(log)) {}

void TRelogin::UserLogin() {
  ours_ = false;
  refusal_.reset();
}

void TRelogin::UserLogout() {
  reconnector_.Stop();
  ours_ = false;
  relogin_ = false;
  offer_renew_ = false;
  refusal_.reset();
}

bool TRelogin::RidesOut() {
  if (!ours_) return false;
  if (!refusal_) return true;
  if (relogin_ && *refusal_ == kIdInUseReason && reconnector_.WithinInUseWindow()) return true;
  if (relogin_) log_("Not logging in again: " + *refusal_);
  return false;
}

void TRelogin::Lost(std::function<void()> try_once) {
  relogin_ = false;
  offer_renew_ = false;
  refusal_.reset();
  if (reconnector_.Active())
    reconnector_.Again();
  else
    reconnector_.Begin(std::move(try_once));
}

void TRelogin::TryFailed() {
  relogin_ = false;
  reconnector_.Again();
}

bool TRelogin::TakeOfferRenew() {
  const bool renew = offer_renew_;
  offer_renew_ = false;
  return renew;
}

bool TRelogin::SetCame(bool& offer_missing) {
  if (!relogin_) return false;
  offer_missing = offer_renew_;
  // The owed offer did not come, so the next loss is not ridden out unless Offered is called
  // again.
  if (offer_missing) ours_ = false;
  relogin_ = false;
  offer_renew_ = false;
  reconnector_.Reached();
  return true;
}
