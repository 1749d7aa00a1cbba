#include "uNATClient.h"

#include <arpa/inet.h>

#include "ConnInfoSet.h"
#include "HostResolve.h"
#include "ListenThread.h"
#include "LoginFrame.h"
#include "OwnFrames.h"
#include "PrivateFrames.h"
#include "SetBound.h"
#include "SocketError.h"
#include "TextTrim.h"
#include "VisibleText.h"

TFrmP2PClient::TFrmP2PClient(TWindowOps& window, TUiQueue& queue, TAddressLister addresses,
                             TKeepaliveTiming timing)
    : FWindow(window),
      FQueue(queue),
      FAddresses(addresses ? std::move(addresses) : TAddressLister(LocalIPv4Addresses)),
      FUDPServer(std::make_unique<TUdpServer>(queue)),
      FTCPClient(std::make_unique<TTcpClient>()),
      FNow(timing.now ? std::move(timing.now) : [] { return std::chrono::steady_clock::now(); }),
      FKeepaliveTicker(std::make_unique<TKeepaliveTicker>(queue, timing.tick)),
      FDeliveryTicker(std::make_unique<TKeepaliveTicker>(queue, timing.delivery_tick)) {
  FTCPClient->OnStatus = [this](TIdStatus s, const std::string& text) { TCPClientStatus(s, text); };
  FTCPClient->OnConnected = [this] { TCPClientConnected(); };
  FUDPServer->OnUDPRead = [this](const std::string& data, const TUdpEndpoint& from) {
    UDPServerUDPRead(data, from);
  };
}

TFrmP2PClient::~TFrmP2PClient() {
  // No worker may wait for a UI thread that is going away; nothing arriving now is shown.
  FQueue.Close();
  FKeepaliveTicker.reset();
  FDeliveryTicker.reset();
  FUDPServer.reset();
  // The connection closes without a status line or a frame; readers end and are joined
  // before the connection and the window they serve are gone.
  for (auto& reader : FReaders) reader->Terminate();
  FListenThread = nullptr;
  FTCPClient->OnStatus = nullptr;
  FTCPClient->CloseSilently();
  FReaders.clear();
  FTCPClient.reset();
}

void TFrmP2PClient::FormCreate() {
  try {
    auto first = [this] {
      const auto list = FAddresses();
      if (list.empty()) throw EP2PError("List index out of bounds (0)");
      return list.front();
    };
    FWindow.SetText(TEditId::edTCPHost, first());
    FLocalIP = first();
  } catch (const std::exception&) {
    // A machine without a resolvable name simply starts with no default host.
    FWindow.SetText(TEditId::edTCPHost, "");
    FLocalIP.clear();
  }
}

void TFrmP2PClient::AppendLine(TLogId log, const std::string& text) {
  // Whatever the server, a peer or the user put in the text, it shows in its own order.
  FWindow.AppendLine(log, EscapeBidiControls(text));
}

void TFrmP2PClient::BtnRecvMsgDelClick() {
  FWindow.ClearLog(TLogId::mmoTCPMsg);
  FWindow.ClearLog(TLogId::mmoUDPMsg);
}

void TFrmP2PClient::SetTCPActive(bool checked) {
  if (checked == FWindow.GetChecked()) return;
  FWindow.ShowChecked(checked);
  chkTCPActiveClick();
}

void TFrmP2PClient::chkTCPActiveClick() {
  if (FWindow.GetChecked())
    ConnectBranch();
  else
    DisconnectBranch();
}

void TFrmP2PClient::ConnectBranch() {
  try {
    FUserID = TrimControls(FWindow.GetText(TEditId::edUserID));
    if (FUserID.empty()) {
      SetTCPActive(false);
      return;
    }
    FTCPClient->Host = TrimControls(FWindow.GetText(TEditId::edTCPHost));
    FTCPClient->Connect();
    FEndPending = true;
    FServerTcpAddress = FTCPClient->RemoteAddress();

    auto reader = std::make_unique<TListenThread>(FQueue, FTCPClient->Connection());
    FListenThread = reader.get();
    FReaders.push_back(std::move(reader));
    FListenThread->OnReceive = [this](TPacketHeader header, const std::string& stream) {
      ListenThreadReceive(header, stream);
    };
    FListenThread->OnConnectionLost = [this] {
      TCPClientStatus(TIdStatus::hsDisconnected, StatusText(TIdStatus::hsDisconnected));
    };
    FListenThread->Start();
    FKeepaliveTicker->Start([this] { KeepaliveRound(); });
    FDeliveryTicker->Start([this] { DeliveryRound(); });
  } catch (const std::exception& e) {
    AppendLine(TLogId::mmoTCPMsg, std::string("Error while connecting : ") + e.what());
    SetTCPActive(false);
  }
}

void TFrmP2PClient::DisconnectBranch() {
  if (FListenThread) {
    FListenThread->Terminate();
    FListenThread = nullptr;
  }
  FKeepaliveTicker->Stop();
  FDeliveryTicker->Stop();
  FKeepalive.Clear();
  FRegistrationTo.reset();
  FPrivate.EndConnection();
  FTCPClient->Disconnect();
  RetireListenThread();
  FWindow.ClearUsers();
  EmptyPeers();
  // Nobody is listed now: what waits for a peer is reported, what a peer sent is shown.
  DeliveryLeft();
  // The server's close came first, but its report was still waiting for this thread when the
  // user unticked, and a stopped reader's report is dropped: log the end here instead.
  if (FEndPending) {
    FEndPending = false;
    AppendLine(TLogId::mmoTCPMsg, StatusText(TIdStatus::hsDisconnected));
  }
}

void TFrmP2PClient::EmptyPeers() {
  FPeers.assign(MAX_PEERS, TPeerClient{});
  FRowOfId.clear();
  FRowOfEndpoint.clear();
  FHelloOwed.clear();
  FAwaitingKey.clear();
}

void TFrmP2PClient::RetireListenThread() {
  // A stopped reader ends on its own; join those that have, so threads do not pile up.
  std::erase_if(FReaders, [this](const std::unique_ptr<TListenThread>& r) {
    return r.get() != FListenThread && r->Terminated() && r->Finished();
  });
}

void TFrmP2PClient::TCPClientConnected() {
  const TRawHeader header = LoginHeader(FUserID, FLocalIP);
  FTCPClient->Write(header.data(), header.size());
  if (!FLocalIP.empty()) FTCPClient->Write(FLocalIP.data(), FLocalIP.size());
}

void TFrmP2PClient::TCPClientStatus(TIdStatus status, const std::string& text) {
  if (status == TIdStatus::hsDisconnected) FEndPending = false;  // this line is the end's one
  if (status == TIdStatus::hsDisconnected && FWindow.GetChecked()) SetTCPActive(false);
  AppendLine(TLogId::mmoTCPMsg, text);
}

void TFrmP2PClient::ListenThreadReceive(const TPacketHeader& header, const std::string& stream) {
  switch (header.Cmd) {
    case CMD_OPEN_UDP:
      StartUDPServer();
      break;
    case CMD_CONN_INFO_SET:
      GetConnInfoSet(stream);
      break;
    case CMD_LOGIN_REFUSED:
      // Our server says why before it closes; the close then logs "Disconnected." as always.
      if (const auto reason = ReadRefusal(stream))
        AppendLine(TLogId::mmoTCPMsg, "Login refused: " + *reason);
      break;
    case CMD_PRIVATE_OFFER: {
      // Only an offer makes the client say anything new; a server of the basic protocol never
      // sends one.
      const TPrivateChat::TOfferOutcome outcome = FPrivate.Offer(stream, FUserID);
      if (outcome.log_line) AppendLine(TLogId::mmoTCPMsg, *outcome.log_line);
      if (outcome.answer) FTCPClient->Write(outcome.answer->data(), outcome.answer->size());
      break;
    }
    case CMD_PRIVATE_KEYS:
      PrivateKeys(stream);
      break;
    default:
      break;
  }
}

void TFrmP2PClient::StartUDPServer() {
  // Try ports upwards from DefaultPort; each failure leaves DefaultPort raised for the run.
  for (;;) {
    try {
      FUDPServer->Open();
      break;
    } catch (const std::exception& e) {
      FUDPServer->ClearBindings();
      if (FUDPServer->DefaultPort >= 65535) {
        AppendLine(TLogId::mmoTCPMsg,
                   std::string("UDP endpoint could not be opened : ") + e.what());
        return;
      }
      ++FUDPServer->DefaultPort;
    }
  }
  const TUdpEndpoint to =
      FUDPServer->Send(FWindow.GetText(TEditId::edTCPHost), SERVER_UDP_PORT, "$20," + FUserID);
  FServerUdpAddress = to.Address;
  FRegistrationTo = to;
  FKeepalive.NoteRegistration(Now());
}

std::optional<TPeerClient> TFrmP2PClient::SelectedPeer() const {
  const int row = FWindow.SelectedUser();
  if (row < 0 || static_cast<std::size_t>(row) >= FPeers.size()) return std::nullopt;
  return FPeers[static_cast<std::size_t>(row)];
}

void TFrmP2PClient::GetConnInfoSet(const std::string& stream) {
  // A set rebuilds the list, and the server sends one whenever anyone's entry changes: the user's
  // selection stays with the user it named (same id at the same endpoint), on whatever row that
  // user is listed now, and is gone when the set does not list that user.
  std::optional<TPeerClient> selected = SelectedPeer();
  // Where each private peer was listed: one the new set lists elsewhere gets its unsettled
  // messages again at once, at the new endpoint.
  std::unordered_map<std::string, TUdpEndpoint> was_at;
  for (const auto& [id, row] : FRowOfId)
    if (FPeers[row].Punched) was_at.emplace(id, *FPeers[row].Punched);
  FWindow.ClearUsers();
  EmptyPeers();
  FKeepalive.ClearPeers();
  // Only the part of the set within the bound is logged, listed and punched.
  const TBoundedSet set = ReadBoundedSet(stream, FUserID);
  const std::vector<std::string>& lines = set.lines;
  AppendLine(TLogId::mmoTCPMsg, ConnInfoLogLine(lines));
  if (set.dropped_groups > 0) AppendLine(TLogId::mmoTCPMsg, SetCutLogLine(set.dropped_groups));
  // A failure stops the set at that group; the users before it stay listed and punched.
  for (std::size_t k = 0; k + 2 < lines.size(); k += 3) {
    if (lines[k] == FUserID) continue;  // our own entry, by its exact bytes
    const auto i = static_cast<std::size_t>(FWindow.AddUser(EscapeBidiControls(lines[k])));
    if (i >= FPeers.size()) FPeers.resize(i + 1);
    TPeerClient& peer = FPeers[i];
    peer.UserID = lines[k];
    peer.Host = lines[k + 1];
    peer.Port = StrToInt32(lines[k + 2]);
    if (selected && peer.UserID == selected->UserID && peer.Host == selected->Host &&
        peer.Port == selected->Port) {
      FWindow.SelectUser(static_cast<int>(i));  // its first row, if the set lists it twice
      selected.reset();
    }
    peer.Punched = FUDPServer->Locate(peer.Host, peer.Port);
    FKnownSenders.Add(*peer.Punched);
    FRowOfId.try_emplace(peer.UserID, i);
    FRowOfEndpoint.try_emplace(EndpointKey(*peer.Punched), i);
    MarkPrivateRow(i);
    // Punched at once, unless the set before listed it and it was sent something within the
    // keepalive period, or the budget is spent (then a later round punches it): a server that
    // keeps sending sets cannot make the client send more than the budget.
    if (FKeepalive.ListPeer(*peer.Punched, Now())) {
      FUDPServer->Open();  // the first punch opens a closed endpoint
      FUDPServer->SendTo(*peer.Punched, PunchText());
      if (FPrivate.Offered()) {
        if (PrivateChannelOf(peer))
          HelloWithPunch(i);
        else
          FHelloOwed.push_back(i);
      }
    }
  }
  for (const auto& [id, row] : FRowOfId) {
    const auto it = was_at.find(id);
    if (TPrivateChannel* channel = PrivateChannelOf(FPeers[row]);
        channel && it != was_at.end() && it->second != *FPeers[row].Punched)
      FReliable.Moved(channel, Now());
  }
  DeliveryLeft();
}

TPrivateChannel* TFrmP2PClient::PrivateChannelOf(const TPeerClient& peer) const {
  if (peer.Host.empty()) return nullptr;
  return FPrivate.ChannelOf(peer.UserID);
}

void TFrmP2PClient::MarkPrivateRow(std::size_t row) {
  if (!FPrivate.Offered()) return;  // nothing private: the rows stay as the basic client shows
  const TPeerClient& peer = FPeers[row];
  const bool is_private = PrivateChannelOf(peer) != nullptr;
  FWindow.SetUserPrivate(static_cast<int>(row), is_private,
                         is_private ? FPrivate.SafetyCodeOf(peer.UserID) : std::string());
}

void TFrmP2PClient::HelloWithPunch(std::size_t row) {
  const TPeerClient& peer = FPeers[row];
  TPrivateChannel* channel = PrivateChannelOf(peer);
  if (!channel || !peer.Punched || !FKeepalive.TakeExtra(Now())) return;
  FUDPServer->SendTo(*peer.Punched, FPrivate.SealHello(*channel));
}

void TFrmP2PClient::PrivateKeys(const std::string& stream) {
  for (const std::string& line : FPrivate.Keys(stream)) AppendLine(TLogId::mmoTCPMsg, line);
  if (!FPrivate.Offered()) return;
  for (std::size_t row = 0; row < FPeers.size(); ++row)
    if (!FPeers[row].Host.empty()) MarkPrivateRow(row);
  // Background sends, like the punches they follow: a failure shows nothing. A peer whose key
  // this frame still lacks (its answer reached the server after the set went out) is owed its
  // hello until a later keys frame brings the key or a new set lists everyone anew: towards a
  // peer that answered, the relay learns our path only from a proven datagram.
  std::vector<std::size_t> still_owed;
  for (const std::size_t row : FHelloOwed) {
    if (!PrivateChannelOf(FPeers[row])) {
      still_owed.push_back(row);
      continue;
    }
    try {
      HelloWithPunch(row);
    } catch (const std::exception&) {
    }
  }
  FHelloOwed = std::move(still_owed);
  RetryAwaitingKey();
  // A peer listed under a new key (it started again) has left under the old one.
  DeliveryLeft();
}

std::string TFrmP2PClient::PunchText() const {
  return FUserID + " : Noop Message";
}

bool TFrmP2PClient::IsKnownSender(const TUdpEndpoint& from) const {
  if (from.Address != 0 && (from.Address == FServerTcpAddress || from.Address == FServerUdpAddress))
    return true;
  return FKnownSenders.Contains(from);
}

void TFrmP2PClient::UDPServerUDPRead(const std::string& data, const TUdpEndpoint& from) {
  // Without an offer on this connection nobody is private: every datagram is read as a client
  // without private chat reads it.
  if (FPrivate.Offered() && ReadPrivate(data, from)) return;
  // Anyone can send to the endpoint; only the server and peers listed since it opened may
  // write in the log.
  if (!IsKnownSender(from)) return;
  if (data.empty()) return;  // a keepalive: it only keeps the path open
  AppendLine(TLogId::mmoUDPMsg, data);
}

TChannelLookup TFrmP2PClient::ListedChannels() const {
  return [this](std::string_view id) -> TPrivateChannel* {
    const auto it = FRowOfId.find(std::string(id));
    return it == FRowOfId.end() ? nullptr : PrivateChannelOf(FPeers[it->second]);
  };
}

bool TFrmP2PClient::ReadPrivate(const std::string& data, const TUdpEndpoint& from) {
  // A private datagram proves its sender by its seal, from wherever it comes; the lookup finds
  // only listed users whose key the server gave.
  const TPrivateOpened opened = OpenPrivate(data, ListedChannels());
  if (opened.status == EPrivateOpen::Opened) {
    PrivateRead(opened, from);
    return true;
  }
  if (opened.status == EPrivateOpen::NotPrivate) return false;
  if (opened.status == EPrivateOpen::UnknownSender) {
    // A peer's first datagrams race the set and the keys frame that name it here: a message
    // waits for the next keys frame (a hello is not worth it: it shows nothing).
    if (const auto kind = static_cast<EPrivateKind>(data[opened.sender.size() + 1]);
        kind == EPrivateKind::Message || kind == EPrivateKind::Numbered)
      AwaitKey(data, from);
    return true;
  }
  LogDrops(FPrivateDrops.Note(opened.status, Now()));
  return true;
}

void TFrmP2PClient::AwaitKey(const std::string& data, const TUdpEndpoint& from) {
  const auto now = Now();
  while (!FAwaitingKey.empty() && (FAwaitingKey.size() >= kMaxAwaitingKey ||
                                   now - FAwaitingKey.front().at >= kAwaitKeyFor)) {
    LogDrops(FPrivateDrops.Note(EPrivateOpen::UnknownSender, now));
    FAwaitingKey.pop_front();
  }
  FAwaitingKey.push_back({data, from, now});
}

namespace {

// What a datagram that waited too long for its sender's key counts as.
TPrivateOpened TimedOutOpening() {
  TPrivateOpened opened;
  opened.status = EPrivateOpen::UnknownSender;
  return opened;
}

}  // namespace

void TFrmP2PClient::RetryAwaitingKey() {
  // Each is read once more: one whose sender is still unknown is dropped and counted.
  std::deque<TAwaitingKey> waiting;
  waiting.swap(FAwaitingKey);
  const auto now = Now();
  for (const TAwaitingKey& w : waiting) {
    const TPrivateOpened opened =
        now - w.at < kAwaitKeyFor ? OpenPrivate(w.data, ListedChannels()) : TimedOutOpening();
    if (opened.status == EPrivateOpen::Opened)
      PrivateRead(opened, w.from);
    else
      LogDrops(FPrivateDrops.Note(opened.status, now));
  }
}

std::string TFrmP2PClient::ShownLine(const std::string& sender, EMessageForm form,
                                     const std::string& text) {
  return sender + (form == EMessageForm::ToOne ? " Send Message : " : "Send Message : ") + text;
}

void TFrmP2PClient::PrivateRead(const TPrivateOpened& opened, const TUdpEndpoint& from) {
  // Only a datagram that opened gets here, so only the peer itself moves its endpoint: a copy
  // replayed from elsewhere is refused as replayed before.
  TPrivateChannel* channel = nullptr;
  if (const auto it = FRowOfId.find(opened.sender); it != FRowOfId.end()) {
    const TPeerClient& peer = FPeers[it->second];
    channel = PrivateChannelOf(peer);
    if (peer.Punched && *peer.Punched != from) Roam(it->second, from);
  }
  const TReliableChat::TPeer peer{channel, opened.sender};
  switch (opened.kind) {
    case EPrivateKind::Message:
      AppendLine(TLogId::mmoUDPMsg, ShownLine(opened.sender, opened.form, opened.text));
      break;
    case EPrivateKind::Numbered:
      for (const TShown& shown :
           FReliable.Received(peer, opened.number, opened.floor, opened.form, opened.text, Now()))
        AppendLine(TLogId::mmoUDPMsg, ShownLine(opened.sender, shown.form, shown.text));
      if (FReliable.TakeAckNow(channel, Now())) SendAck(peer);
      ArmDelivery();
      break;
    case EPrivateKind::Ack:
      for (const std::string& line : FReliable.Acked(peer, opened.text, Now()))
        AppendLine(TLogId::mmoUDPMsg, line);
      // What it shows missing goes again now, not at the next tick.
      DeliveryRound();
      break;
    case EPrivateKind::Hello:  // it only keeps the path open
      break;
  }
}

void TFrmP2PClient::Roam(std::size_t row, const TUdpEndpoint& to) {
  TPeerClient& peer = FPeers[row];
  const TUdpEndpoint from = *peer.Punched;
  in_addr address{};
  address.s_addr = htonl(to.Address);
  peer.Host = FormatIPv4(address);
  peer.Port = to.Port;
  peer.Punched = to;
  FKnownSenders.Add(to);
  if (const auto it = FRowOfEndpoint.find(EndpointKey(from));
      it != FRowOfEndpoint.end() && it->second == row)
    FRowOfEndpoint.erase(it);
  FRowOfEndpoint.try_emplace(EndpointKey(to), row);
  FKeepalive.MovePeer(from, to);
  if (TPrivateChannel* channel = PrivateChannelOf(peer)) FReliable.Moved(channel, Now());
}

void TFrmP2PClient::LogDrops(const std::optional<std::string>& line) {
  if (line) AppendLine(TLogId::mmoTCPMsg, *line);
}

namespace {

// A private message numbered and sent must fit in one datagram: checked before it is numbered,
// as the plain send checks it, so nothing too big waits to be resent.
void CheckNumberedSize(const std::string& own_id, const std::string& text) {
  if (text.size() > MaxNumberedText(own_id.size())) throw EP2PError("Package Size Too Big.");
}

}  // namespace

void TFrmP2PClient::BtnSendAllMsgClick() {
  // Each peer gets the form it speaks: numbered and sealed to a private one (resent until it is
  // acknowledged), plain and once to the others.
  const std::string text = FWindow.GetText(TEditId::edMsg);
  std::vector<TReliableChat::TPeer> privates;
  for (const TPeerClient& peer : FPeers)
    if (TPrivateChannel* channel = PrivateChannelOf(peer))
      privates.push_back({channel, peer.UserID});
  if (!privates.empty()) {
    CheckNumberedSize(FUserID, text);
    if (const auto refusal = FReliable.Refusal(privates)) {
      FWindow.WarningBox(*refusal, "Not Sent");
      return;
    }
  }
  for (const TPeerClient& peer : FPeers) {
    if (peer.Host.empty()) continue;
    if (TPrivateChannel* channel = PrivateChannelOf(peer)) {
      FUDPServer->Open();
      const TUdpEndpoint to = FUDPServer->Locate(peer.Host, peer.Port);
      SendNumbered(FReliable.Send({channel, peer.UserID}, EMessageForm::ToAll, text, Now()), to);
      continue;
    }
    const TUdpEndpoint to =
        FUDPServer->Send(peer.Host, peer.Port, FUserID + "Send Message : " + text);
    FKeepalive.NoteSent(to, Now());
  }
}

void TFrmP2PClient::BtnSendMsgClick() {
  const int row = FWindow.SelectedUser();
  if (row < 0) {
    FWindow.WarningBox("Select User !!", "Select User");
    return;
  }
  const std::string text = FWindow.GetText(TEditId::edMsg);
  // Every listed row has its slot; a row past the table would be a fault, and sends nothing.
  if (static_cast<std::size_t>(row) >= FPeers.size()) return;
  const TPeerClient& peer = FPeers[static_cast<std::size_t>(row)];
  if (TPrivateChannel* channel = PrivateChannelOf(peer)) {
    const TReliableChat::TPeer to{channel, peer.UserID};
    CheckNumberedSize(FUserID, text);
    if (const auto refusal = FReliable.Refusal({to})) {
      FWindow.WarningBox(*refusal, "Not Sent");
      return;
    }
    FUDPServer->Open();
    const TUdpEndpoint endpoint = FUDPServer->Locate(peer.Host, peer.Port);
    SendNumbered(FReliable.Send(to, EMessageForm::ToOne, text, Now()), endpoint);
    return;
  }
  FKeepalive.NoteSent(FUDPServer->Send(peer.Host, peer.Port, FUserID + " Send Message : " + text),
                      Now());
}

void TFrmP2PClient::SendNumbered(const TReliableChat::TSend& send, const TUdpEndpoint& to) {
  const std::string data = FPrivate.SealNumbered(
      *send.peer.channel, send.message.form, send.message.number, send.floor, send.message.text);
  FUDPServer->SendTo(to, data);
  FKeepalive.NoteSent(to, Now());
  ArmDelivery();
}

void TFrmP2PClient::ArmDelivery() {
  if (FEndPending && FReliable.Pending() && !FDeliveryTicker->Started())
    FDeliveryTicker->Start([this] { DeliveryRound(); });
}

std::optional<TUdpEndpoint> TFrmP2PClient::ListedAt(const TReliableChat::TPeer& peer) const {
  const auto it = FRowOfId.find(peer.id);
  if (it == FRowOfId.end() || PrivateChannelOf(FPeers[it->second]) != peer.channel)
    return std::nullopt;
  return FPeers[it->second].Punched;
}

void TFrmP2PClient::ShowDelivery(const std::vector<TReliableChat::TLine>& lines) {
  for (const TReliableChat::TLine& line : lines)
    AppendLine(TLogId::mmoUDPMsg,
               line.shown ? ShownLine(line.id, line.shown->form, line.shown->text) : line.text);
}

void TFrmP2PClient::DeliveryLeft() {
  ShowDelivery(FReliable.Left(
      [this](const TReliableChat::TPeer& peer) { return ListedAt(peer).has_value(); }));
}

void TFrmP2PClient::DeliveryRound() {
  if (!FUDPServer->Active()) return;
  TReliableChat::TRound round = FReliable.Due(Now());
  // Background sends, like keepalives: a failure shows nothing, and the timer tries again.
  for (const TReliableChat::TSend& send : round.sends) {
    if (const auto to = ListedAt(send.peer)) {
      try {
        SendNumbered(send, *to);
      } catch (const std::exception&) {
      }
    }
  }
  for (const TReliableChat::TPeer& peer : round.acks) SendAck(peer);
  ShowDelivery(round.lines);
  if (!FReliable.Pending()) FDeliveryTicker->Stop();
}

void TFrmP2PClient::SendAck(const TReliableChat::TPeer& peer) {
  const auto to = ListedAt(peer);
  if (!to) return;
  // A background send: a lost one is made good by the next.
  try {
    FUDPServer->SendTo(*to, FPrivate.SealAck(*peer.channel, FReliable.AckBody(peer.channel)));
    FKeepalive.NoteSent(*to, Now());
  } catch (const std::exception&) {
  }
}

void TFrmP2PClient::KeepaliveRound() {
  if (!FKeepaliveEnabled || !FUDPServer->Active()) return;
  const TKeepalivePlan::TRound round = FKeepalive.TakeDue(Now());
  // Background sends: a failure shows nothing, and the next round tries again.
  const auto send = [this](const TUdpEndpoint& to, const std::string& data) {
    try {
      FUDPServer->SendTo(to, data);
    } catch (const std::exception&) {
    }
  };
  // A private peer's keepalive is a sealed hello, which also proves its mapping to the relay.
  const auto private_channel = [this](const TUdpEndpoint& to) -> TPrivateChannel* {
    const auto it = FRowOfEndpoint.find(EndpointKey(to));
    return it == FRowOfEndpoint.end() ? nullptr : PrivateChannelOf(FPeers[it->second]);
  };
  const auto hello = [this](const TUdpEndpoint& to, TPrivateChannel& channel) {
    try {
      FUDPServer->SendTo(to, FPrivate.SealHello(channel));
    } catch (const std::exception&) {
    }
  };
  for (const TUdpEndpoint& to : round.punches) {
    send(to, PunchText());
    TPrivateChannel* channel = private_channel(to);
    if (channel && FKeepalive.TakeExtra(Now())) hello(to, *channel);
  }
  for (const TUdpEndpoint& to : round.peers) {
    if (TPrivateChannel* channel = private_channel(to))
      hello(to, *channel);
    else
      send(to, "");
  }
  LogDrops(FPrivateDrops.Due(Now()));
  if (round.registration && FRegistrationTo) send(*FRegistrationTo, "$20," + FUserID);
}
