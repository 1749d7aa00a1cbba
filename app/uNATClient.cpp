#include "uNATClient.h"

#include "ConnInfoSet.h"
#include "HostResolve.h"
#include "IdentityFile.h"
#include "PathReport.h"
#include "SetBound.h"
#include "SocketError.h"
#include "TextTrim.h"
#include "VisibleText.h"

TFrmP2PClient::TFrmP2PClient(TWindowOps& window, TUiQueue& queue, TAddressLister addresses,
                             TKeepaliveTiming timing, TClientFiles files)
    : FWindow(window),
      FQueue(queue),
      FAddresses(addresses ? std::move(addresses) : TAddressLister(LocalIPv4Addresses)),
      FNow(timing.now ? std::move(timing.now) : [] { return std::chrono::steady_clock::now(); }),
      FSocket(std::make_unique<TDatagramSocket>(queue)),
      FSession(queue),
      FFiles(std::move(files)),
      FTrust(FFiles.today),
      // Only our server has a relay; a basic server's peers are all direct.
      FPacer([this](const TUdpEndpoint& to) { return FRelogin.Ours() && FPeers.AtServer(to); }),
      FPeers(window, *FSocket, FPrivate),
      FPaths(queue, timing.tick, FNow, *FSocket, FPeers, FPrivate, FPacer, FUserID),
      FPathCheck(*FSocket, FPrivate, FPacer, FCredit, FUserID),
      FIntake(
          FNow, FPeers, FCredit,
          [this](const std::string& line) { AppendLine(TLogId::ServerLog, line); },
          [this](const std::string& line) { AppendLine(TLogId::PeerChat, line); }),
      FDelivery(
          queue, timing.delivery_tick, FNow, *FSocket, FPeers, FPaths, FPrivate, FPacer, FCredit,
          FUserID, [this] { return FSession.EndPending() || FRelogin.Active(); },
          [this](const std::string& line) { AppendLine(TLogId::PeerChat, line); }),
      FRelogin(queue, timing.reconnect_tick, FNow, std::move(timing.random),
               [this](const std::string& line) { AppendLine(TLogId::ServerLog, line); }) {
  WireParts();
}

TFrmP2PClient::~TFrmP2PClient() {
  // No worker may wait for a UI thread that is going away; nothing arriving now is shown.
  FQueue.Close();
}

void TFrmP2PClient::WireParts() {
  FSession.Client().OnStatus = [this](TIdStatus s, const std::string& text) {
    TCPClientStatus(s, text);
  };
  FSession.Client().OnConnected = [this] { TCPClientConnected(); };
  FSession.Events = {
      .open_udp = [this] { StartUDPServer(); },
      .set = [this](const std::string& stream) { GetConnInfoSet(stream); },
      .refused =
          [this](const std::string& reason) {
            FRelogin.Refused(reason);
            AppendLine(TLogId::ServerLog, "Login refused: " + reason);
          },
      .offer = [this](const std::string& stream) { PrivateOffer(stream); },
      .keys = [this](const std::string& stream) { PrivateKeys(stream); },
  };
  FSocket->OnUDPRead = [this](const std::string& data, const TUdpEndpoint& from) {
    UDPServerUDPRead(data, from);
  };
  FDelivery.HandleKinds(FIntake);
  WirePathCheck();
}

void TFrmP2PClient::WirePathCheck() {
  FIntake.OnMoved = [this](std::size_t row, const TUdpEndpoint& from) {
    if (TPrivateChannel* channel = FPeers.ChannelOf(row))
      FPathCheck.Heard(FPeers[row].UserID, *channel, from, FNow());
  };
  FIntake.On(
      EPrivateKind::PathChallenge,
      [this](const TPrivateOpened& opened, const TUdpEndpoint& from) {
        const auto row = FPeers.RowOf(opened.sender);
        if (TPrivateChannel* channel = row ? FPeers.ChannelOf(*row) : nullptr)
          FPathCheck.Challenged(*channel, opened.text, from, FNow());
      },
      false);
  FIntake.On(
      EPrivateKind::PathResponse,
      [this](const TPrivateOpened& opened, const TUdpEndpoint& from) {
        const auto row = FPeers.RowOf(opened.sender);
        if (row && FPathCheck.Answered(opened.sender, opened.text, from, FNow()) &&
            FPeers[*row].Punched && *FPeers[*row].Punched != from)
          Roam(*row, from);
      },
      false);
}

void TFrmP2PClient::FormCreate() {
  try {
    auto first = [this] {
      const auto list = FAddresses();
      if (list.empty()) throw EP2PError("List index out of bounds (0)");
      return list.front();
    };
    FWindow.SetText(TEditId::ServerHost, first());
    FLocalIP = first();
  } catch (const std::exception&) {
    // A machine without a resolvable name simply starts with no default host.
    FWindow.SetText(TEditId::ServerHost, "");
    FLocalIP.clear();
  }
}

void TFrmP2PClient::AppendLine(TLogId log, const std::string& text) {
  // Whatever the server, a peer or the user put in the text, it shows in its own order.
  FWindow.AppendLine(log, EscapeBidiControls(text));
}

void TFrmP2PClient::BtnRecvMsgDelClick() {
  FWindow.ClearLog(TLogId::ServerLog);
  FWindow.ClearLog(TLogId::PeerChat);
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
    FUserID = TrimControls(FWindow.GetText(TEditId::UserId));
    if (FUserID.empty()) {
      SetTCPActive(false);
      return;
    }
    OpenIdentity();
    FRelogin.UserLogin();
    OpenSession();
    FPaths.Start([this] {
      FIntake.LogDropsDue();
      ReportSilentPaths();
    });
    FDelivery.Start();
  } catch (const std::exception& e) {
    AppendLine(TLogId::ServerLog, std::string("Error while connecting : ") + e.what());
    SetTCPActive(false);
  }
}

void TFrmP2PClient::OpenSession() {
  FListenThread = &FSession.Open(
      TrimControls(FWindow.GetText(TEditId::ServerHost)),
      [this](TPacketHeader header, const std::string& stream) {
        ListenThreadReceive(header, stream);
      },
      [this] {
        TCPClientStatus(TIdStatus::hsDisconnected, StatusText(TIdStatus::hsDisconnected));
      });
  FPeers.SetServerTcpAddress(FSession.Address());
}

void TFrmP2PClient::DisconnectBranch() {
  FRelogin.UserLogout();
  FPacer.SetPaused(false);
  FSilent.Clear();
  FPaths.Stop();
  FDelivery.Stop();
  FPrivate.EndConnection();
  FTrust.Close();
  FSession.Close(FListenThread);
  FPeers.Empty();
  FPaths.ForgetPeers();
  FIntake.Forget();
  FIntake.EndConnection();
  FPathCheck.Forget();
  FCredit.Clear();
  // Nobody is listed now: what waits for a peer is reported, what a peer sent is shown.
  FDelivery.Left();
  // The server's close came first, but its report was still waiting for this thread when the
  // user unticked, and a stopped reader's report is dropped: log the end here instead.
  if (FSession.EndPending()) {
    FSession.EndLogged();
    AppendLine(TLogId::ServerLog, StatusText(TIdStatus::hsDisconnected));
  }
}

void TFrmP2PClient::TCPClientConnected() {
  FSession.Login(FUserID, FLocalIP);
  FRelogin.LoggedIn(FPrivate.Offered());
}

void TFrmP2PClient::TCPClientStatus(TIdStatus status, const std::string& text) {
  if (FTryLines) {
    FTryLines->push_back(text);
    return;
  }
  if (status == TIdStatus::hsDisconnected) FSession.EndLogged();  // this line is the end's one
  if (status == TIdStatus::hsDisconnected && FWindow.GetChecked()) {
    if (FRelogin.RidesOut()) {
      AppendLine(TLogId::ServerLog, text);
      LostServer();
      return;
    }
    SetTCPActive(false);
  }
  AppendLine(TLogId::ServerLog, text);
}

void TFrmP2PClient::LostServer() {
  FSession.Drop(FListenThread);
  // The relay went with the server: relayed pairs wait; direct ones go on as they were.
  FPacer.SetPaused(true);
  FRelogin.Lost([this] { TryLogin(); });
}

void TFrmP2PClient::TryLogin() {
  std::vector<std::string> lines;
  FTryLines = &lines;
  FRelogin.TryBegins();
  try {
    OpenSession();
  } catch (const std::exception&) {
    FTryLines = nullptr;
    FRelogin.TryFailed();
    return;
  }
  FTryLines = nullptr;
  for (const std::string& line : lines) AppendLine(TLogId::ServerLog, line);
}

void TFrmP2PClient::ListenThreadReceive(const TPacketHeader& header, const std::string& stream) {
  FSession.Dispatch(header, stream);
}

void TFrmP2PClient::StartUDPServer() {
  if (const auto failure = FPaths.Register(FWindow.GetText(TEditId::ServerHost)))
    AppendLine(TLogId::ServerLog, *failure);
}

void TFrmP2PClient::GetConnInfoSet(const std::string& stream) {
  if (bool offer_missing = false; FRelogin.SetCame(offer_missing)) {
    // The server took the login again. One that offered nothing this time is not ours now.
    if (offer_missing) FPrivate.EndConnection();
    FPacer.SetPaused(false);
  }
  // A private peer the new set lists elsewhere gets its unsettled messages again at once.
  const auto was_at = FPeers.Endpoints();
  FPaths.ForgetPeers();
  FIntake.Forget();
  // Only the part of the set within the bound is logged, listed and punched.
  const TBoundedSet set = ReadBoundedSet(stream, FUserID);
  AppendLine(TLogId::ServerLog, ConnInfoLogLine(set.lines));
  if (set.dropped_groups > 0) AppendLine(TLogId::ServerLog, SetCutLogLine(set.dropped_groups));
  FPeers.Apply(set.lines, FUserID, [this](std::size_t row) {
    MarkPrivateRow(row);
    FPaths.Punch(row);
  });
  FSilent.Listed(PrivateEndpoints(), FNow());
  FDelivery.Relisted(was_at);
  if (!FRelogin.WithinGrace()) FDelivery.Left();
}

std::unordered_map<std::string, TUdpEndpoint> TFrmP2PClient::PrivateEndpoints() const {
  std::unordered_map<std::string, TUdpEndpoint> at;
  if (!FPrivate.Offered()) return at;
  for (std::size_t row = 0; row < FPeers.size(); ++row)
    if (FPeers.ChannelOf(row) && FPeers[row].Punched)
      at.emplace(FPeers[row].UserID, *FPeers[row].Punched);
  return at;
}

void TFrmP2PClient::ReportSilentPaths() {
  // Only our server reads the report, and only a live connection can carry it.
  if (!FRelogin.Ours() || !FPrivate.Offered() || !FSession.EndPending() || FRelogin.Pending())
    return;
  for (const std::string& id : FSilent.TakeDue(FNow())) {
    try {
      FSession.Write(PathSilentFrame(FUserID, id));
    } catch (const std::exception&) {
      // The connection is going: its loss is reported by its reader.
    }
  }
}

void TFrmP2PClient::OpenIdentity() {
  TTrustLines lines;
  if (FFiles.folder.empty()) {
    FTrust.Open({}, FUserID, lines);  // the run's own identity, peers remembered in memory
    return;
  }
  TIdentityLoad load = LoadIdentity(FFiles.folder, FUserID);
  if (!load.log_line.empty()) AppendLine(TLogId::ServerLog, load.log_line);
  if (load.identity && !FTrust.Open(FFiles.folder, FUserID, lines)) load.identity.reset();
  AppendTrustLines(lines);
  FPrivate.SetIdentity(std::move(load.identity));
}

void TFrmP2PClient::AppendTrustLines(const TTrustLines& lines) {
  for (const std::string& line : lines.server) AppendLine(TLogId::ServerLog, line);
  for (const std::string& line : lines.peer) AppendLine(TLogId::PeerChat, line);
}

void TFrmP2PClient::MarkPrivateRow(std::size_t row) {
  if (!FPrivate.Offered()) return;  // nothing private: the rows stay as the basic client shows
  if (!FPeers.ChannelOf(row)) {
    FWindow.SetUserMark(static_cast<int>(row), EUserMark::Plain, std::string());
    return;
  }
  const std::string& id = FPeers[row].UserID;
  TTrustLines lines;
  const TIdentityKey* key = FPrivate.IdentityKeyOf(id);
  const EUserMark mark = key ? FTrust.Seen(id, *key, lines) : EUserMark::Private;
  AppendTrustLines(lines);
  FWindow.SetUserMark(static_cast<int>(row), mark, FPrivate.SafetyCodeOf(id));
}

void TFrmP2PClient::MarkVerifiedClick(int row, bool verified) {
  if (row < 0 || static_cast<std::size_t>(row) >= FPeers.size()) return;
  const auto at = static_cast<std::size_t>(row);
  if (!FPeers.ChannelOf(at)) return;  // the row went plain since the menu opened
  const TIdentityKey* key = FPrivate.IdentityKeyOf(FPeers[at].UserID);
  if (!key) return;
  TTrustLines lines;
  FTrust.SetVerified(FPeers[at].UserID, *key, verified, lines);
  AppendTrustLines(lines);
  MarkPrivateRow(at);
}

void TFrmP2PClient::PrivateOffer(const std::string& stream) {
  if (FRelogin.TakeOfferRenew()) FPrivate.RenewConnection();
  const TPrivateChat::TOfferOutcome outcome = FPrivate.Offer(stream, FUserID);
  if (outcome.answer) FRelogin.Offered();
  if (outcome.log_line) AppendLine(TLogId::ServerLog, *outcome.log_line);
  if (outcome.answer) FSession.Write(*outcome.answer);
}

void TFrmP2PClient::PrivateKeys(const std::string& stream) {
  for (const std::string& line : FPrivate.Keys(stream)) AppendLine(TLogId::ServerLog, line);
  if (!FPrivate.Offered()) return;
  for (std::size_t row = 0; row < FPeers.size(); ++row)
    if (!FPeers[row].Host.empty()) MarkPrivateRow(row);
  FPaths.KeysArrived();
  FIntake.KeysArrived();
  FSilent.Listed(PrivateEndpoints(), FNow());
  // A peer listed under a new key (it started again) has left under the old one.
  if (!FRelogin.WithinGrace()) FDelivery.Left();
}

void TFrmP2PClient::Roam(std::size_t row, const TUdpEndpoint& to) {
  const TUdpEndpoint from = *FPeers[row].Punched;
  FPeers.Roam(row, to);
  FPaths.Moved(from, to);
  FSilent.Moved(from, to, FNow());
  if (TPrivateChannel* channel = FPeers.ChannelOf(row)) FDelivery.Roamed(channel);
}

void TFrmP2PClient::UDPServerUDPRead(const std::string& data, const TUdpEndpoint& from) {
  FSilent.Heard(from, FNow());
  // Without an offer on this connection nobody is private: every datagram is read as a client
  // without private chat reads it. With one, a private peer speaks only sealed.
  if (FPrivate.Offered() && (FIntake.Read(data, from) || FIntake.RefusePlain(data, from))) return;
  // Anyone can send to the socket; only the server and peers listed since it opened may write
  // in the log.
  if (!FPeers.IsKnownSender(from)) return;
  if (data.empty()) return;  // a keepalive: it only keeps the path open
  AppendLine(TLogId::PeerChat, data);
}

void TFrmP2PClient::BtnSendAllMsgClick() {
  // Each peer gets the form it speaks: numbered and sealed to a private one (resent until it is
  // acknowledged), plain and once to the others.
  const std::string text = FWindow.GetText(TEditId::Message);
  std::vector<std::size_t> rows;
  for (std::size_t row = 0; row < FPeers.size(); ++row)
    if (!FPeers[row].Host.empty()) rows.push_back(row);
  if (const auto refusal = FDelivery.Refusal(rows, text)) {
    FWindow.WarningBox(*refusal, "Not Sent");
    return;
  }
  for (const std::size_t row : rows) {
    if (FPeers.ChannelOf(row))
      FDelivery.Send(row, EMessageForm::ToAll, text);
    else
      FPaths.SendPlain(FPeers[row].Host, FPeers[row].Port, FUserID + "Send Message : " + text);
  }
}

void TFrmP2PClient::BtnSendMsgClick() {
  const int row = FWindow.SelectedUser();
  if (row < 0) {
    FWindow.WarningBox("Select User !!", "Select User");
    return;
  }
  const std::string text = FWindow.GetText(TEditId::Message);
  // Every listed row has its slot; a row past the table would be a fault, and sends nothing.
  const auto at = static_cast<std::size_t>(row);
  if (at >= FPeers.size()) return;
  if (FPeers.ChannelOf(at)) {
    if (const auto refusal = FDelivery.Refusal({at}, text)) {
      FWindow.WarningBox(*refusal, "Not Sent");
      return;
    }
    FDelivery.Send(at, EMessageForm::ToOne, text);
    return;
  }
  FPaths.SendPlain(FPeers[at].Host, FPeers[at].Port, FUserID + " Send Message : " + text);
}
