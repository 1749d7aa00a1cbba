// The messages we sent one peer in its private form, until each is settled: acknowledged,
// reported as skipped by the peer, or given up. Pure bookkeeping with the caller's clock: the
// caller seals and sends what it is told to.
//
// Resend timer: RFC 6298's estimate of the round trip (smoothed time plus four times its
// variation, from messages acknowledged after one send only), doubled with each resend of a
// message up to kMaxResend. An acknowledgement that shows a later number held resends a missing
// one at once (again only a round trip after its last resend), so one loss costs about a round
// trip and not a timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "AckBlock.h"
#include "PrivateDatagram.h"

using TDeliveryClock = std::chrono::steady_clock;

// Before any round trip is measured: RFC 6298's first timeout.
inline constexpr std::chrono::milliseconds kFirstResend{1000};
// The floor of the timeout: the receiver may hold its acknowledgement kAckDelay (200 ms), and a
// timer shorter than that plus a round trip would resend what was received.
inline constexpr std::chrono::milliseconds kMinResend{400};
// The least round trip a fast resend waits for: the receiver may hold its acknowledgement
// kAckDelay (200 ms), so a shorter measure says only that the peer acknowledged at once, which
// a hostile one does to have a missing number resent every millisecond.
inline constexpr std::chrono::milliseconds kMinRoundTrip{200};
// The backoff's ceiling: at 4 s a message is tried at least eight times within kDeliverWithin,
// and a path that heals is used within 4 s.
inline constexpr std::chrono::milliseconds kMaxResend{4000};
// How long a message is resent before it is reported as not delivered: long enough to cross a
// router's rebinding and the server's new set, short enough that the sender still remembers
// what it wrote.
inline constexpr std::chrono::seconds kDeliverWithin{30};

// A peer that acknowledged nothing for this long while messages to it wait is cut off (its path,
// or the relay, is down): only the lowest waiting message is resent, at its timer, as a probe;
// the others wait until an acknowledgement shows the path is back, then a timeout more (as TCP
// sends one segment after a timeout). Otherwise every message goes again at each backoff, and a
// relay that was stopped gets the whole backlog at once when it resumes, far over its rate. Twice
// the timeout before any round trip is known, so that the first resend of everything still goes: a
// peer that answers acknowledges within kAckDelay (200 ms) plus a round trip, and 2 s of silence
// from it while it is sent messages takes ten acknowledgements lost in a row.
inline constexpr std::chrono::milliseconds kQuietPeer = 2 * kFirstResend;

struct TOutgoing {
  std::uint64_t number = 0;
  EMessageForm form = EMessageForm::ToOne;
  std::string text;
  TDeliveryClock::time_point first_sent{};
  TDeliveryClock::time_point last_sent{};
  TDeliveryClock::time_point due{};
  TDeliveryClock::duration timeout{};
  int sends = 1;
  // Due before its timer, at the peer's word (an acknowledgement, a path it proved): such a
  // resend goes only if the caller can pay for it.
  bool early = false;
  // Its last send was held back (the relay's pace): it was an own send or paid for already.
  bool held_back = false;
};

class TOutbox {
 public:
  // False when kAckWindow numbers past the floor are taken: the send must be refused.
  bool HasRoom() const { return next_ - Floor() < kAckWindow; }
  // Numbers a message sent now (the caller sends it); HasRoom must hold.
  const TOutgoing& Add(EMessageForm form, std::string text, TDeliveryClock::time_point now);
  // The lowest unsettled number: the peer may give up waiting for anything below it.
  std::uint64_t Floor() const { return out_.empty() ? next_ : out_.begin()->first; }
  std::size_t Count() const { return out_.size(); }

  // An acknowledgement from the peer. Returns the messages it reports skipped; what it shows
  // held or passes is settled. Numbers never sent change nothing: `upto` past the last number
  // sent is read as that number, and a held bit past it is ignored.
  std::vector<TOutgoing> Ack(const TAckBlock& ack, TDeliveryClock::time_point now);
  // Whether a resend other than the probe may go (the caller pays for its bytes).
  using TMayResend = std::function<bool(const TOutgoing&)>;
  // The messages to resend now; each is counted as sent now and its timer backs off. From a
  // quiet peer (kQuietPeer) only the lowest; the others are due again with it. The lowest at its
  // timer always goes (the probe: one message per timeout, whatever the peer does), and so does
  // one whose last send was held back; any other resend only when `may` allows it, else it
  // waits for its timer (an early one) or a timeout more, without counting as a send.
  std::vector<const TOutgoing*> TakeDue(TDeliveryClock::time_point now, const TMayResend& may = {});
  // A send that was held back (the relay's pace) instead of going: due again at once, and not
  // counted as a send.
  void Unsent(std::uint64_t number, TDeliveryClock::time_point now);
  // The path to the peer changed: everything unsettled is due now; as early resends when the
  // peer's word moved it (they are paid for), else as the timer's.
  void DueNow(TDeliveryClock::time_point now, bool early = false);
  // Those first sent kDeliverWithin ago or more, removed.
  std::vector<TOutgoing> TakeExpired(TDeliveryClock::time_point now);
  // Everything unsettled, removed: the peer is gone.
  std::vector<TOutgoing> TakeAll();
  std::optional<TDeliveryClock::time_point> NextDue() const;
  // The timeout of a message's first send.
  TDeliveryClock::duration Timeout() const;

 private:
  void Sample(TDeliveryClock::duration rtt);

  std::map<std::uint64_t, TOutgoing> out_;
  std::uint64_t next_ = 1;
  // The last acknowledgement, or the first send since nothing waited.
  TDeliveryClock::time_point heard_{};
  std::optional<TDeliveryClock::duration> srtt_;
  TDeliveryClock::duration rttvar_{};
};
