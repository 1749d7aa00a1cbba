/*
 * Keeps, for each private channel, an outbox of messages not yet settled, an inbox that holds
 * messages behind a gap, and the time an acknowledgement is owed. It sends nothing itself: Send,
 * Received, Acked and Due return what the caller must transmit or show, and Unsent and AckUnsent
 * take back what could not go. The totals unsettled_ and held_ span all peers and must change
 * together with each outbox and inbox, as the limits and Pending rely on them.
 */
#include "ReliableChat.h"

namespace {

std::string Reason(ENotDelivered why) {
  switch (why) {
    case ENotDelivered::NoAnswer:
      return "no answer within " + std::to_string(kDeliverWithin.count()) + " s";
    case ENotDelivered::Left:
      return "left before answering";
    case ENotDelivered::Skipped:
      return "lost on the way";
  }
  return {};
}

}  // namespace

std::string NotDeliveredLine(const std::string& id, const std::string& text, ENotDelivered why) {
  std::size_t end = 0;
  std::size_t characters = 0;
  // Counted by UTF-8 lead bytes, so the cut never splits a character.
  while (end < text.size()) {
    // Continuation bytes (10xxxxxx) are not counted: the two bytes C3 A9 make one character,
    // counted at C3. The loop stops at the lead byte after kReportCut characters, so a text of
    // exactly that many is shown whole, without dots.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && characters++ == kReportCut) break;
    ++end;
  }
  std::string line = "Not delivered to " + id + " (" + Reason(why) + "): " + text.substr(0, end);
  if (end < text.size()) line += "...";
  return line;
}

// Creates the state on first use and refreshes the id each time, since later reports name the peer
// by the stored one.
TReliableChat::TState& TReliableChat::Of(const TPeer& peer) {
  TState& s = peers_[peer.channel];
  s.id = peer.id;
  return s;
}

std::size_t TReliableChat::Unsettled(TPrivateChannel* channel) const {
  const auto it = peers_.find(channel);
  return it == peers_.end() ? 0 : it->second.out.Count();
}

std::optional<std::string> TReliableChat::Refusal(const std::vector<TPeer>& peers) const {
  // One new message is counted for each peer: a send to 3 peers needs 3 free places in the total.
  if (unsettled_ + peers.size() > kMaxUnsettledTotal)
    return "Messages not yet delivered: " + std::to_string(unsettled_) +
           ". Wait for them, then send again.";
  for (const TPeer& peer : peers) {
    const auto it = peers_.find(peer.channel);
    if (it != peers_.end() && !it->second.out.HasRoom())
      return "Messages to " + peer.id +
             " not yet delivered: " + std::to_string(it->second.out.Count()) +
             ". Wait for them, then send again.";
  }
  return std::nullopt;
}

TReliableChat::TSend TReliableChat::Send(const TPeer& peer, EMessageForm form, std::string text,
                                         TDeliveryClock::time_point now) {
  TState& s = Of(peer);
  const TOutgoing& o = s.out.Add(form, std::move(text), now);
  ++unsettled_;
  return {peer, o, s.out.Floor()};
}

std::vector<TShown> TReliableChat::Received(const TPeer& peer, std::uint64_t number,
                                            std::uint64_t floor, EMessageForm form,
                                            std::string text, TDeliveryClock::time_point now) {
  TState& s = Of(peer);
  const std::size_t held_before = s.in.Held();
  const std::uint64_t upto_before = s.in.Upto();
  // The last argument tells the inbox whether the total over all peers still leaves room to hold
  // another message.
  std::vector<TShown> shown =
      s.in.Receive(number, floor, form, std::move(text), now, held_ < kMaxHeldTotal);
  // The total follows this peer's change: with 5 held in all and this peer going from 3 to 1, 5 +
  // 1 - 3 leaves 3.
  held_ = held_ + s.in.Held() - held_before;
  // Owed for every message, a copy too: its sender may have missed the last one.
  if (!s.ack_due) s.ack_due = now + kAckDelay;
  const bool gap_opened = held_before == 0 && s.in.Held() > 0;
  // A plain next message moves Upto by one. A jump, say from 4 to 7, means the wait for a missing
  // one is over, and the sender should hear of it without the usual delay.
  const bool gap_closed = s.in.Upto() - upto_before > 1;
  if (++s.unacked >= kAckEvery || gap_opened || gap_closed) s.ack_due = now;
  return shown;
}

// The messages passed in must already be out of the outbox: the total is lowered here to match.
void TReliableChat::Reports(const TState& s, std::vector<TOutgoing> gone, ENotDelivered why,
                            std::vector<TLine>& lines) {
  unsettled_ -= gone.size();
  for (const TOutgoing& o : gone)
    lines.push_back({s.id, std::nullopt, NotDeliveredLine(s.id, o.text, why)});
}

std::vector<std::string> TReliableChat::Acked(const TPeer& peer, std::string_view body,
                                              TDeliveryClock::time_point now) {
  std::vector<std::string> reports;
  const std::optional<TAckBlock> ack = DecodeAck(body);
  const auto it = peers_.find(peer.channel);
  if (!ack || it == peers_.end()) return reports;
  TState& s = it->second;
  const std::size_t before = s.out.Count();
  for (const TOutgoing& o : s.out.Ack(*ack, now))
    reports.push_back(NotDeliveredLine(s.id, o.text, ENotDelivered::Skipped));
  // The drop in the count covers delivered and skipped messages alike. The skipped ones therefore
  // do not go through Reports, which would subtract them a second time.
  unsettled_ -= before - s.out.Count();
  return reports;
}

// Taking the acknowledgement clears the debt and restarts the count towards kAckEvery, so a caller
// that is held back by the pacer has to return it through AckUnsent.
bool TReliableChat::TakeAckNow(TPrivateChannel* channel, TDeliveryClock::time_point now) {
  const auto it = peers_.find(channel);
  if (it == peers_.end() || !it->second.ack_due || *it->second.ack_due > now) return false;
  it->second.ack_due.reset();
  it->second.unacked = 0;
  return true;
}

std::string TReliableChat::AckBody(TPrivateChannel* channel) const {
  const auto it = peers_.find(channel);
  return it == peers_.end() ? EncodeAck({}) : EncodeAck(it->second.in.Ack());
}

TReliableChat::TRound TReliableChat::Due(TDeliveryClock::time_point now, const TMayResend& may) {
  TRound round;
  for (auto& [channel, s] : peers_) {
    const TPeer peer{channel, s.id};
    // Expired messages are taken out first, so none is resent in the round that reports it
    // undelivered.
    Reports(s, s.out.TakeExpired(now), ENotDelivered::NoAnswer, round.lines);
    TOutbox::TMayResend may_here;
    // An empty `may` is passed on as empty, not wrapped: calling an empty std::function throws.
    if (may) may_here = [&](const TOutgoing& o) { return may(peer, o); };
    for (const TOutgoing* o : s.out.TakeDue(now, may_here))
      round.sends.push_back({peer, *o, s.out.Floor()});
    const std::size_t held_before = s.in.Held();
    for (TShown& shown : s.in.TakeDue(now)) round.lines.push_back({s.id, std::move(shown), {}});
    // A gap given up: the sender learns it from the next acknowledgement, not its next resend.
    if (s.in.Held() != held_before && !s.ack_due) s.ack_due = now + kAckDelay;
    held_ -= held_before - s.in.Held();
    if (s.ack_due && *s.ack_due <= now) {
      s.ack_due.reset();
      s.unacked = 0;
      round.acks.push_back(peer);
    }
    // While a gap is open, it is told again every kAckDelay: the last messages of a chat are
    // followed by nothing that would, and each telling lets the sender resend the missing one.
    if (s.in.Held() > 0 && !s.ack_due) s.ack_due = now + kAckDelay;
  }
  return round;
}

std::vector<TReliableChat::TLine> TReliableChat::Left(
    const std::function<bool(const TPeer&)>& listed) {
  std::vector<TLine> lines;
  for (auto& [channel, s] : peers_) {
    if ((s.out.Count() == 0 && s.in.Held() == 0) || listed({channel, s.id})) continue;
    // Subtracted before Flush hands the held messages out, while the inbox still counts them.
    held_ -= s.in.Held();
    for (TShown& shown : s.in.Flush()) lines.push_back({s.id, std::move(shown), {}});
    Reports(s, s.out.TakeAll(), ENotDelivered::Left, lines);
    // An acknowledgement has no address to go to now, and one still owed would keep Pending true.
    s.ack_due.reset();
  }
  return lines;
}

bool TReliableChat::Pending() const {
  if (unsettled_ > 0 || held_ > 0) return true;
  // An acknowledgement can be owed with nothing unsettled or held, after a message that arrived in
  // order, so zero totals alone do not mean idle.
  for (const auto& [channel, s] : peers_)
    if (s.ack_due) return true;
  return false;
}

void TReliableChat::Moved(TPrivateChannel* channel, TDeliveryClock::time_point now, bool early) {
  if (const auto it = peers_.find(channel); it != peers_.end()) it->second.out.DueNow(now, early);
}

void TReliableChat::Unsent(const TSend& send, TDeliveryClock::time_point now) {
  if (const auto it = peers_.find(send.peer.channel); it != peers_.end())
    it->second.out.Unsent(send.message.number, now);
}

void TReliableChat::AckUnsent(TPrivateChannel* channel, TDeliveryClock::time_point now) {
  // A time already set stands: for a peer with an open gap, Due sets the next one right after
  // taking the current acknowledgement, and that retelling makes up for the one held back.
  if (const auto it = peers_.find(channel); it != peers_.end() && !it->second.ack_due)
    it->second.ack_due = now;
}
