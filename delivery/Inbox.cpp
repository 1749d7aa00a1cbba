#include "Inbox.h"

#include <algorithm>

void TInbox::ShowInOrder(std::vector<TShown>& shown) {
  for (auto it = held_.begin(); it != held_.end() && it->first == upto_ + 1; it = held_.erase(it)) {
    shown.push_back({it->second.form, std::move(it->second.text)});
    ++upto_;
  }
}

void TInbox::SettleTo(std::uint64_t to, std::vector<TShown>& shown) {
  while (upto_ < to) {
    if (const auto it = held_.find(upto_ + 1); it != held_.end()) {
      shown.push_back({it->second.form, std::move(it->second.text)});
      held_.erase(it);
    } else if (upto_ + 1 >= peer_floor_) {
      // Below the floor the sender has given up already; from it on, it learns from the ack.
      skipped_.insert(upto_ + 1);
      if (skipped_.size() > kMaxSkipped) skipped_.erase(skipped_.begin());
    }
    ++upto_;
  }
  ShowInOrder(shown);
}

std::vector<TShown> TInbox::Receive(std::uint64_t number, std::uint64_t floor, EMessageForm form,
                                    std::string text, TDeliveryClock::time_point now, bool room) {
  std::vector<TShown> shown;
  if (floor > peer_floor_) {
    peer_floor_ = floor;
    skipped_.erase(skipped_.begin(), skipped_.lower_bound(floor));
    // Nothing below the floor will come again: what is held beyond it shows now. A floor far
    // ahead (a peer's fault) jumps, it does not walk.
    if (floor - 1 > upto_) {
      for (auto it = held_.begin(); it != held_.end() && it->first < floor; it = held_.erase(it))
        shown.push_back({it->second.form, std::move(it->second.text)});
      upto_ = floor - 1;
      ShowInOrder(shown);
    }
  }
  // Settled already (a resend whose ack was lost, or one given up), held already, or beyond
  // what the sender may have unsettled: not held again.
  if (number <= upto_ || number - upto_ > kAckWindow || held_.contains(number)) return shown;
  if (number != upto_ + 1 && !room) return shown;
  held_.emplace(number, THeld{form, std::move(text), now});
  ShowInOrder(shown);
  return shown;
}

std::vector<TShown> TInbox::TakeDue(TDeliveryClock::time_point now) {
  std::vector<TShown> shown;
  for (;;) {
    // The message that has waited longest settles everything up to it.
    const auto oldest =
        std::min_element(held_.begin(), held_.end(),
                         [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    if (oldest == held_.end() || now - oldest->second.at < kGapWait) return shown;
    SettleTo(oldest->first, shown);
  }
}

std::vector<TShown> TInbox::Flush() {
  std::vector<TShown> shown;
  if (!held_.empty()) SettleTo(held_.rbegin()->first, shown);
  return shown;
}

TAckBlock TInbox::Ack() const {
  TAckBlock ack;
  ack.upto = upto_;
  for (const auto& [n, h] : held_) ack.held.set(n - upto_ - 1);
  ack.skipped.assign(skipped_.begin(), skipped_.end());
  return ack;
}

std::optional<TDeliveryClock::time_point> TInbox::NextDue() const {
  std::optional<TDeliveryClock::time_point> next;
  for (const auto& [n, h] : held_)
    if (!next || h.at + kGapWait < *next) next = h.at + kGapWait;
  return next;
}
