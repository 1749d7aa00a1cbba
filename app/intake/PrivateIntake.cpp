/*
 * Sorts incoming datagrams: Read opens the sealed ones and passes them to the handler of their
 * kind, and RefusePlain judges those that are not in the private form. A datagram whose sender is
 * unknown may wait in awaiting_ until KeysArrived tries it again. Sealed datagrams and plain
 * punches meet through proven_ and punches_, whichever comes first. Refusals are tallied in
 * drops_, which decides when a log line is due.
 */
#include "PrivateIntake.h"

#include "PlainLine.h"

TPrivateIntake::TPrivateIntake(TClock now, const TPeerTable& peers, TReplyCredit& credit, TLog log,
                               TLog show)
    : now_(std::move(now)),
      peers_(peers),
      credit_(credit),
      log_(std::move(log)),
      show_(std::move(show)) {}

void TPrivateIntake::On(EPrivateKind kind, THandler handler, bool waits_for_key, TFits fits) {
  // Registering a kind again replaces its earlier handler.
  kinds_[kind] = {std::move(handler), waits_for_key, std::move(fits)};
}

bool TPrivateIntake::Read(const std::string& data, const TUdpEndpoint& from) {
  // A private datagram proves its sender by its seal, from wherever it comes; the lookup finds
  // only listed users whose key the server gave.
  const TPrivateOpened opened = OpenPrivate(data, peers_.ListedChannels());
  switch (opened.status) {
    case EPrivateOpen::Opened:
      Handle(opened, from, data.size());
      return true;
    case EPrivateOpen::NotPrivate:
      return false;
    case EPrivateOpen::UnknownSender:
      // A peer's first datagrams race the set and the keys frame that name it here.
      if (const auto it = kinds_.find(opened.kind); it != kinds_.end() && it->second.waits_for_key)
        Await(data, from);
      return true;
    default:
      Drop(opened.status);
      return true;
  }
}

void TPrivateIntake::Await(const std::string& data, const TUdpEndpoint& from) {
  const auto now = now_();
  // Entries stand in order of arrival, so the front is the oldest. With 32 waiting, the oldest is
  // dropped and counted even if still fresh, which makes room for the new one.
  while (!awaiting_.empty() &&
         (awaiting_.size() >= kMaxAwaitingKey || now - awaiting_.front().at >= kAwaitKeyFor)) {
    Drop(EPrivateOpen::UnknownSender);
    awaiting_.pop_front();
  }
  awaiting_.push_back({data, from, now});
}

void TPrivateIntake::KeysArrived() {
  std::deque<TAwaiting> waiting;
  // Swapped out first, so a handler that reaches Read or Forget cannot change the queue being
  // walked.
  waiting.swap(awaiting_);
  const auto now = now_();
  // emplace keeps a time already there, so a later keys frame does not start the peer's grace
  // anew.
  for (std::size_t row = 0; row < peers_.size(); ++row)
    if (peers_.ChannelOf(row)) private_since_.emplace(peers_[row].UserID, now);
  for (const TAwaiting& w : waiting) {
    // One that waited too long counts as from an unknown sender, whatever the keys say now.
    if (now - w.at >= kAwaitKeyFor) {
      Drop(EPrivateOpen::UnknownSender);
      continue;
    }
    // This second try is final: a sender still unknown is dropped, not queued again.
    const TPrivateOpened opened = OpenPrivate(w.data, peers_.ListedChannels());
    if (opened.status == EPrivateOpen::Opened)
      Handle(opened, w.from, w.data.size());
    else
      Drop(opened.status);
  }
}

void TPrivateIntake::Handle(const TPrivateOpened& opened, const TUdpEndpoint& from,
                            std::size_t bytes) {
  // Credited before the layout check, so a datagram that opened counts even when its body is then
  // refused.
  credit_.Received(from, bytes);
  const auto kind = kinds_.find(opened.kind);
  // Must come before Proven and OnMoved, so a broken body neither proves a path nor starts a move.
  if (kind != kinds_.end() && kind->second.fits && !kind->second.fits(opened)) {
    Drop(EPrivateOpen::BadLayout);
    return;
  }
  Proven(opened.sender, from);
  if (const auto row = peers_.RowOf(opened.sender)) {
    const TPeerClient& peer = peers_[*row];
    if (peer.Punched && *peer.Punched != from && OnMoved) OnMoved(*row, from);
  }
  // A kind without a handler (a hello) only keeps the path open.
  if (kind != kinds_.end()) kind->second.handler(opened, from);
}

std::string TPrivateIntake::PathKey(const std::string& id, const TUdpEndpoint& from) {
  // The zero byte keeps id and number apart: without it, id "a1" with key 2 and id "a" with key 12
  // would both read "a12".
  return id + '\0' + std::to_string(EndpointKey(from));
}

void TPrivateIntake::Bound(std::unordered_map<std::string, TTime>& paths) {
  // Called before an insert, so a map holds at most kMaxPunchPaths entries; a full one is emptied
  // whole.
  if (paths.size() >= kMaxPunchPaths) paths.clear();
}

void TPrivateIntake::Proven(const std::string& id, const TUdpEndpoint& from) {
  const TTime now = now_();
  const std::string key = PathKey(id, from);
  // A punch at 0 s shows if the sealed datagram opens at 2 s, but not at 3 s, as the limit itself
  // is too late. It is erased either way, so it shows at most once.
  if (const auto punch = punches_.find(key); punch != punches_.end()) {
    if (now - punch->second < kPunchProofWait) show_(id + " : Noop Message");
    punches_.erase(punch);
  }
  Bound(proven_);
  proven_[key] = now;
}

void TPrivateIntake::PlainPunch(const std::string& id, const TUdpEndpoint& from) {
  const TTime now = now_();
  const std::string key = PathKey(id, from);
  // The proof is not used up: each punch within the wait after it shows at once.
  if (const auto proof = proven_.find(key);
      proof != proven_.end() && now - proof->second < kPunchProofWait) {
    show_(id + " : Noop Message");
    return;
  }
  Bound(punches_);
  punches_[key] = now;
}

bool TPrivateIntake::RefusePlain(const std::string& data, const TUdpEndpoint& from) {
  if (data.empty()) return false;  // a keepalive shows nothing anyway
  const std::optional<TPlainLine> line = ReadPlainLine(data);
  if (!line) {
    // Without an id to go by, only the endpoint tells whether this came from a private peer.
    if (!peers_.ChannelAt(from)) return false;
    Drop(EPrivateOpen::BadLayout);
    return true;
  }
  const auto row = peers_.RowOf(line->id);
  if (row && peers_.ChannelOf(*row)) {
    // False as well when the row has no punched endpoint yet, since an empty optional equals no
    // endpoint.
    const bool listed_there = peers_[*row].Punched == from;
    const auto since = private_since_.find(line->id);
    // Sent before our key reached the peer (see kPlainRaceGrace): the peer's own.
    if (!line->punch && listed_there && since != private_since_.end() &&
        now_() - since->second < kPlainRaceGrace)
      return false;
    // A punch from the listed endpoint is not counted as a drop, even if its proof never comes;
    // other plain lines that get here are.
    if (line->punch && listed_there)
      PlainPunch(line->id, from);
    else if (const auto drops = drops_.NotePlain(now_()))
      log_(*drops);
    return true;
  }
  return false;
}

void TPrivateIntake::Drop(EPrivateOpen why) {
  if (const auto line = drops_.Note(why, now_())) log_(*line);
}

// Lets a tally held back by the interval come out without waiting for another drop.
void TPrivateIntake::LogDropsDue() {
  if (const auto line = drops_.Due(now_())) log_(*line);
}
