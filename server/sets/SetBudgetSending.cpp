// Sending a set, or what follows it, within the connection's byte budget.
#include "SetDistribution.h"

void TSetDistribution::OfferSet(TConnId id, TSetState& state, TFrameBytes set,
                                TClock::time_point now) {
  // Whatever set goes out, its follower goes after it; both are paid from the one budget, as
  // both grow with the list.
  const TFrameBytes follower = follower_ ? follower_(id, set) : nullptr;
  if (!budgets_.TrySpend(id, set->size() + (follower ? follower->size() : 0), now)) {
    state.held_set = std::move(set);
    return;
  }
  state.held_set.reset();
  state.follower_held = false;
  state.last_set = set;
  state.last_set_endpoints = endpoints_generation_;
  // A send that drops the connection forgets its state too.
  if (!sessions_.SendSet(id, std::move(set)) || !follower) return;
  state.last_follower = follower;
  sessions_.SendKeys(id, follower);
}

void TSetDistribution::OfferFollower(TConnId id, TSetState& state, TClock::time_point now) {
  const TFrameBytes follower = follower_ ? follower_(id, state.last_set) : nullptr;
  if (!follower || (state.last_follower &&
                    (state.last_follower == follower || *state.last_follower == *follower))) {
    state.follower_held = false;
    return;
  }
  if (!budgets_.TrySpend(id, follower->size(), now)) {
    state.follower_held = true;
    return;
  }
  state.follower_held = false;
  state.last_follower = follower;
  sessions_.SendKeys(id, follower);
}

void TSetDistribution::SendHeldSets(TClock::time_point now) {
  for (const TConnId id : budgets_.TakeDue(now)) {
    const auto it = states_.find(id);
    if (it == states_.end() || !sessions_.Has(id)) continue;
    if (it->second.held_set)
      OfferSet(id, it->second, std::move(it->second.held_set), now);
    else if (it->second.follower_held)
      OfferFollower(id, it->second, now);
  }
}

void TSetDistribution::ResendFollowers(TClock::time_point now) {
  // Collected first: a send may drop its connection.
  std::vector<TConnId> settled;
  for (const auto& [id, state] : states_)
    if (state.last_set && !state.held_set) settled.push_back(id);
  for (const TConnId id : settled)
    if (const auto it = states_.find(id); it != states_.end()) OfferFollower(id, it->second, now);
}
