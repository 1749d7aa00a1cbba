// The numbered messages one peer sent us: each is shown once and in order. A message after a
// gap waits up to kGapWait for the missing ones, then it is shown and the missing ones are
// given up (skipped); one that arrives later is not shown, and the acknowledgement tells the
// sender it was skipped. Pure bookkeeping with the caller's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AckBlock.h"
#include "Outbox.h"
#include "PrivateDatagram.h"

// How long a message waits for a missing one before it: several resends at the usual round
// trip, or one fast resend on a slow path, fit in 2 s, and a chat is not held longer by one
// loss.
inline constexpr std::chrono::seconds kGapWait{2};

struct TShown {
  EMessageForm form = EMessageForm::ToOne;
  std::string text;
};

class TInbox {
 public:
  // A numbered message of the peer, with the peer's floor. `room` is false when no message may
  // be held for a gap (the client's bound across peers): one out of order is then dropped
  // unacknowledged and comes again. Returns what is shown now, in order.
  std::vector<TShown> Receive(std::uint64_t number, std::uint64_t floor, EMessageForm form,
                              std::string text, TDeliveryClock::time_point now, bool room);
  // What the gap waits that are over let show now.
  std::vector<TShown> TakeDue(TDeliveryClock::time_point now);
  // Everything held, shown now and the gaps before it skipped: the peer is gone.
  std::vector<TShown> Flush();
  TAckBlock Ack() const;
  std::size_t Held() const { return held_.size(); }
  std::uint64_t Upto() const { return upto_; }
  std::optional<TDeliveryClock::time_point> NextDue() const;

 private:
  struct THeld {
    EMessageForm form;
    std::string text;
    TDeliveryClock::time_point at;
  };
  // Shows everything held up to and including `to`, skipping what is missing.
  void SettleTo(std::uint64_t to, std::vector<TShown>& shown);
  void ShowInOrder(std::vector<TShown>& shown);

  std::uint64_t upto_ = 0;
  std::map<std::uint64_t, THeld> held_;
  std::set<std::uint64_t> skipped_;
  std::uint64_t peer_floor_ = 1;
};
