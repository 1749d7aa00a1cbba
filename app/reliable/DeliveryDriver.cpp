/*
 * Carries private messages between the sealed datagrams and the bookkeeping in reliable_. A
 * message to send is numbered there, sealed, passed by the pacer and sent; what arrives comes
 * through the intake handlers, updates reliable_ and ends as lines for show_. Timed work is done
 * in Round, which runs on the ticker and also right after an acknowledgement or a roamed path. Arm
 * starts the ticker when something is pending, and Round stops it when nothing is.
 */
#include "DeliveryDriver.h"

#include "NumberedMessage.h"
#include "SocketError.h"

std::string ShownLine(const std::string& sender, EMessageForm form, const std::string& text) {
  return sender + (form == EMessageForm::ToOne ? " Send Message : " : "Send Message : ") + text;
}

TDeliveryDriver::TDeliveryDriver(TUiQueue& queue, std::chrono::steady_clock::duration tick,
                                 TClock now, TDatagramSocket& socket, const TPeerTable& peers,
                                 TPathKeeper& paths, TPrivateChat& chat, TRelayPacer& pacer,
                                 TReplyCredit& credit, const std::string& own_id,
                                 std::function<bool()> connected, TLog show)
    : now_(std::move(now)),
      socket_(socket),
      peers_(peers),
      paths_(paths),
      chat_(chat),
      pacer_(pacer),
      credit_(credit),
      own_id_(own_id),
      connected_(std::move(connected)),
      show_(std::move(show)),
      ticker_(std::make_unique<TUiTicker>(queue, tick)) {}

void TDeliveryDriver::Start() {
  ticker_->Start([this] { Round(); });
}

TReliableChat::TPeer TDeliveryDriver::PeerOf(std::size_t row) const {
  return {peers_.ChannelOf(row), peers_[row].UserID};
}

std::optional<std::string> TDeliveryDriver::Refusal(const std::vector<std::size_t>& rows,
                                                    const std::string& text) const {
  std::vector<TReliableChat::TPeer> privates;
  for (const std::size_t row : rows)
    if (peers_.ChannelOf(row)) privates.push_back(PeerOf(row));
  // With no private peer among the rows there is nothing to number, so the size limit below does
  // not apply to the text.
  if (privates.empty()) return std::nullopt;
  if (text.size() > MaxNumberedText(own_id_.size())) throw EP2PError("Package Size Too Big.");
  return reliable_.Refusal(privates);
}

void TDeliveryDriver::Send(std::size_t row, EMessageForm form, const std::string& text) {
  const TPeerClient& peer = peers_[row];
  // Opening and locating come before numbering: if either throws, reliable_ has recorded no
  // message that was never sent.
  socket_.Open();
  const TUdpEndpoint to = socket_.Locate(peer.Host, peer.Port);
  SendNumbered(reliable_.Send(PeerOf(row), form, text, now_()), to);
}

void TDeliveryDriver::SendNumbered(const TReliableChat::TSend& send, const TUdpEndpoint& to) {
  const std::string data = chat_.Seal(
      *send.peer.channel, EPrivateKind::Numbered,
      EncodeNumbered(send.message.form, send.message.number, send.floor, send.message.text));
  // When the pacer declines, the message stays recorded and Unsent notes that this attempt did not
  // go out; Arm then sees to it that a later Round takes it up.
  if (pacer_.Take(to, data.size(), now_())) {
    socket_.SendTo(to, data);
    paths_.NoteSent(to);
  } else {
    reliable_.Unsent(send, now_());
  }
  Arm();
}

void TDeliveryDriver::HandleKinds(TPrivateIntake& intake) {
  // A message from before numbering shows as it comes.
  intake.On(
      EPrivateKind::Message,
      [this](const TPrivateOpened& opened, const TUdpEndpoint&) {
        show_(ShownLine(opened.sender, opened.form, opened.text));
      },
      true);
  // The last function lets the intake refuse a body that does not decode before Received is called
  // with it.
  intake.On(
      EPrivateKind::Numbered,
      [this](const TPrivateOpened& opened, const TUdpEndpoint&) { Received(opened); }, true,
      [](const TPrivateOpened& opened) { return DecodeNumbered(opened.text).has_value(); });
  intake.On(
      EPrivateKind::Ack,
      [this](const TPrivateOpened& opened, const TUdpEndpoint&) { Acked(opened); }, false);
}

TReliableChat::TPeer TDeliveryDriver::PeerOf(const std::string& id) const {
  const auto row = peers_.RowOf(id);
  return {row ? peers_.ChannelOf(*row) : nullptr, id};
}

void TDeliveryDriver::Received(const TPrivateOpened& opened) {
  const std::optional<TNumbered> message = DecodeNumbered(opened.text);
  if (!message) return;  // the intake refused it before
  const TReliableChat::TPeer peer = PeerOf(opened.sender);
  // One arrival may yield no line or several, as messages behind a gap are held and released
  // later.
  for (const TShown& shown : reliable_.Received(peer, message->number, message->floor,
                                                message->form, message->text, now_()))
    show_(ShownLine(opened.sender, shown.form, shown.text));
  // True when the acknowledgement is due already, as after a gap opens or closes. Otherwise it
  // stays owed, and Arm keeps the ticker running for it.
  if (reliable_.TakeAckNow(peer.channel, now_())) SendAck(peer);
  Arm();
}

void TDeliveryDriver::Acked(const TPrivateOpened& opened) {
  const TReliableChat::TPeer peer = PeerOf(opened.sender);
  for (const std::string& line : reliable_.Acked(peer, opened.text, now_())) show_(line);
  // What it shows missing goes again now, not at the next tick.
  Round();
}

// An id absent from `was_at` is new, not moved, and a peer without a channel has nothing to
// resend. Messages are only marked due here; a later Round sends them.
void TDeliveryDriver::Relisted(const std::unordered_map<std::string, TUdpEndpoint>& was_at) {
  for (const auto& [id, at] : peers_.Endpoints()) {
    const auto it = was_at.find(id);
    if (TPrivateChannel* channel = peers_.ChannelOf(*peers_.RowOf(id));
        channel && it != was_at.end() && it->second != at)
      Moved(channel);
  }
}

void TDeliveryDriver::Arm() {
  // A ticker already running is left alone, so callers can arm after each change without starting
  // it twice.
  if (connected_() && reliable_.Pending() && !ticker_->Started()) Start();
}

void TDeliveryDriver::Show(const std::vector<TReliableChat::TLine>& lines) {
  for (const TReliableChat::TLine& line : lines)
    show_(line.shown ? ShownLine(line.id, line.shown->form, line.shown->text) : line.text);
}

void TDeliveryDriver::Left() {
  // A peer counts as gone when its channel and id together no longer give an address.
  Show(reliable_.Left(
      [this](const TReliableChat::TPeer& peer) { return ListedAt(peer).has_value(); }));
}

void TDeliveryDriver::Round() {
  if (!socket_.Active()) return;
  TReliableChat::TRound round =
      reliable_.Due(now_(), [this](const TReliableChat::TPeer& peer, const TOutgoing& message) {
        const auto to = ListedAt(peer);
        // An unlisted peer stops at the first test, so no credit is spent on it. The size is
        // worked out in advance because the message is not sealed yet.
        return to && credit_.Take(*to, PrivateDatagramSize(own_id_.size(),
                                                           kNumberedFields + message.text.size()));
      });
  // Background sends, like keepalives: a failure shows nothing, and the timer tries again.
  for (const TReliableChat::TSend& send : round.sends) {
    if (const auto to = ListedAt(send.peer)) {
      // Caught for each message, so that one failure does not keep the other sends, the
      // acknowledgements and the lines of this round from going.
      try {
        SendNumbered(send, *to);
      } catch (const std::exception&) {
      }
    }
  }
  for (const TReliableChat::TPeer& peer : round.acks) SendAck(peer);
  Show(round.lines);
  // Checked last, because the sends and acknowledgements above can leave new work, such as one the
  // pacer held back.
  if (!reliable_.Pending()) ticker_->Stop();
}

void TDeliveryDriver::SendAck(const TReliableChat::TPeer& peer) {
  const auto to = ListedAt(peer);
  if (!to) return;
  // A background send: a lost one is made good by the next. One the peer's datagrams do not pay
  // for is not owed again: the peer's next message owes a new one.
  try {
    // Built at the moment of sending, so it tells the current state of what was received, not that
    // of when it fell due.
    const std::string body = reliable_.AckBody(peer.channel);
    if (!credit_.Take(*to, PrivateDatagramSize(own_id_.size(), body.size()))) return;
    const std::string data = chat_.Seal(*peer.channel, EPrivateKind::Ack, body);
    if (!pacer_.Take(*to, data.size(), now_())) {
      // The debt was cleared when this acknowledgement was taken, so it is put back, due at once,
      // for the next Round.
      reliable_.AckUnsent(peer.channel, now_());
      Arm();
      return;
    }
    socket_.SendTo(*to, data);
    paths_.NoteSent(*to);
  } catch (const std::exception&) {
  }
}
