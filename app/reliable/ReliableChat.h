// Reliable delivery with every private peer: one outbox and one inbox per peer channel (so for
// the run: a channel's numbers never start again), the acknowledgements owed, and the bounds
// across peers. Pure bookkeeping with the caller's clock; TDeliveryDriver seals, sends and shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Inbox.h"
#include "Outbox.h"
#include "PrivateChannel.h"
#include "PrivateDatagram.h"

// An acknowledgement waits this long for more messages to cover: a peer that sends 20 a second
// gets at most five acknowledgements a second, so a chat at that rate each way sends 25
// datagrams a second per user, half of what the relay forwards for one.
inline constexpr std::chrono::milliseconds kAckDelay{200};
// An acknowledgement goes at once, without the delay, when this many messages came since the
// last one: a fast sender's window (kAckWindow, 128) never waits on the delay, and a stream
// costs one acknowledgement per 16 messages. It also goes at once when a gap opens or closes,
// so that the sender resends the missing message, or moves its window on, without waiting.
inline constexpr std::size_t kAckEvery = 16;
// Messages unsettled across all peers: 1,024 texts of at most 8 KiB stay within 8 MiB, and a
// user who writes to many peers at once (SendAllMsg to a full list) still fits several rounds.
inline constexpr std::size_t kMaxUnsettledTotal = 1024;
// Messages held for a gap across all peers: as many, for the same memory on the receiving side,
// whatever keys a server lists.
inline constexpr std::size_t kMaxHeldTotal = 1024;
// A report shows this many characters of the message: enough to tell which one it was, and the
// line still fits the log's width.
inline constexpr std::size_t kReportCut = 40;

// Why a message was given up; the report says it, so that the user knows whether to send again.
enum class ENotDelivered {
  NoAnswer,  // its resends ran out (kDeliverWithin)
  Left,      // the peer left (no longer listed under its key) without acknowledging it
  Skipped,   // the peer's acknowledgement says it gave up waiting for it
};

// "Not delivered to bob (no answer within 30 s): " and the text's first kReportCut characters
// (UTF-8), "..." after them when the text is longer.
std::string NotDeliveredLine(const std::string& id, const std::string& text, ENotDelivered why);

class TReliableChat {
 public:
  struct TPeer {
    TPrivateChannel* channel = nullptr;
    std::string id;
  };
  // A line for the peer log: a message shown, or a report.
  struct TLine {
    std::string id;
    std::optional<TShown> shown;  // else `text` is a report line
    std::string text;
  };
  struct TSend {
    TPeer peer;
    TOutgoing message;
    std::uint64_t floor = 0;
  };
  struct TRound {
    std::vector<TSend> sends;  // resends, each sealed anew
    std::vector<TPeer> acks;   // AckBody of each
    std::vector<TLine> lines;  // in the order they happen
  };

  // The warning box's text when these peers cannot take one more message each, else nothing.
  std::optional<std::string> Refusal(const std::vector<TPeer>& peers) const;
  // Numbers a new message to the peer; Refusal must have been empty.
  TSend Send(const TPeer& peer, EMessageForm form, std::string text,
             TDeliveryClock::time_point now);
  // A numbered message opened from the peer: what it lets show now. An acknowledgement is owed.
  std::vector<TShown> Received(const TPeer& peer, std::uint64_t number, std::uint64_t floor,
                               EMessageForm form, std::string text, TDeliveryClock::time_point now);
  // An acknowledgement opened from the peer: the report lines of what it says was skipped.
  std::vector<std::string> Acked(const TPeer& peer, std::string_view body,
                                 TDeliveryClock::time_point now);
  std::string AckBody(TPrivateChannel* channel) const;
  // True when an acknowledgement to the peer is owed now (kAckEvery messages came): it is then
  // counted as sent, and the caller sends AckBody at once.
  bool TakeAckNow(TPrivateChannel* channel, TDeliveryClock::time_point now);
  // Whether a resend other than a peer's probe may go (TOutbox::TakeDue).
  using TMayResend = std::function<bool(const TPeer& peer, const TOutgoing& message)>;
  // Timers: resends, acknowledgements, gap waits over, messages given up.
  TRound Due(TDeliveryClock::time_point now, const TMayResend& may = {});
  // Peers no longer listed as `listed` says: their unsettled messages reported, held ones shown.
  std::vector<TLine> Left(const std::function<bool(const TPeer&)>& listed);
  // A send or an acknowledgement held back (the relay's pace): it goes at a later round.
  void Unsent(const TSend& send, TDeliveryClock::time_point now);
  void AckUnsent(TPrivateChannel* channel, TDeliveryClock::time_point now);
  // The path to the peer changed: everything unsettled goes again now, paid for as early resends
  // when the peer's word moved it.
  void Moved(TPrivateChannel* channel, TDeliveryClock::time_point now, bool early = false);

  // True while any timer may have work: a message unsettled or held, an acknowledgement owed.
  bool Pending() const;
  std::size_t Unsettled() const { return unsettled_; }
  std::size_t Unsettled(TPrivateChannel* channel) const;

 private:
  struct TState {
    std::string id;
    TOutbox out;
    TInbox in;
    std::optional<TDeliveryClock::time_point> ack_due;
    std::size_t unacked = 0;  // messages received since the last acknowledgement
  };
  TState& Of(const TPeer& peer);
  void Reports(const TState& s, std::vector<TOutgoing> gone, ENotDelivered why,
               std::vector<TLine>& lines);

  std::unordered_map<TPrivateChannel*, TState> peers_;
  std::size_t unsettled_ = 0;
  std::size_t held_ = 0;
};
