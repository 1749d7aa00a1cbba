#include "uNATClient.h"

#include <algorithm>

#include "HostResolve.h"
#include "ListenThread.h"
#include "LoginFrame.h"
#include "SocketError.h"

namespace {

// Leading and trailing bytes of value 0x20 or below removed.
std::string TrimControls(const std::string& s) {
  auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  const auto first = std::find_if(s.begin(), s.end(), keep);
  const auto last = std::find_if(s.rbegin(), s.rend(), keep).base();
  return first < last ? std::string(first, last) : std::string();
}

}  // namespace

TFrmP2PClient::TFrmP2PClient(TWindowOps& window, TUiQueue& queue, TAddressLister addresses)
    : FWindow(window),
      FQueue(queue),
      FAddresses(addresses ? std::move(addresses) : TAddressLister(LocalIPv4Addresses)),
      FUDPServer(std::make_unique<TUdpServer>(queue)),
      FTCPClient(std::make_unique<TTcpClient>()) {
  FTCPClient->OnStatus = [this](TIdStatus s, const std::string& text) { TCPClientStatus(s, text); };
  FTCPClient->OnConnected = [this] { TCPClientConnected(); };
  FUDPServer->OnUDPRead = [this](const std::string& data) { UDPServerUDPRead(data); };
}

TFrmP2PClient::~TFrmP2PClient() {
  // No worker may wait for a UI thread that is going away; nothing arriving now is shown.
  FQueue.Close();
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
  } catch (const std::exception& e) {
    FWindow.AppendLine(TLogId::mmoTCPMsg, std::string("Error while connecting : ") + e.what());
    SetTCPActive(false);
  }
}

void TFrmP2PClient::DisconnectBranch() {
  if (FListenThread) {
    FListenThread->Terminate();
    FListenThread = nullptr;
  }
  FTCPClient->Disconnect();
  RetireListenThread();
  FWindow.ClearUsers();
  for (auto& peer : FPeers) peer = TPeerClient{};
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
  if (status == TIdStatus::hsDisconnected && FWindow.GetChecked()) SetTCPActive(false);
  FWindow.AppendLine(TLogId::mmoTCPMsg, text);
}

void TFrmP2PClient::ListenThreadReceive(const TPacketHeader& header, const std::string& stream) {
  switch (header.Cmd) {
    case CMD_OPEN_UDP:
      StartUDPServer();
      break;
    case CMD_CONN_INFO_SET:
      GetConnInfoSet(stream);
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
        FWindow.AppendLine(TLogId::mmoTCPMsg,
                           std::string("UDP endpoint could not be opened : ") + e.what());
        return;
      }
      ++FUDPServer->DefaultPort;
    }
  }
  FUDPServer->Send(FWindow.GetText(TEditId::edTCPHost), SERVER_UDP_PORT, "$20," + FUserID);
}

void TFrmP2PClient::GetConnInfoSet(const std::string& /*stream*/) {
  // The users list and the peer table are filled from the set in a later step.
}

void TFrmP2PClient::UDPServerUDPRead(const std::string& data) {
  FWindow.AppendLine(TLogId::mmoUDPMsg, data);
}

void TFrmP2PClient::BtnSendAllMsgClick() {}

void TFrmP2PClient::BtnSendMsgClick() {}
