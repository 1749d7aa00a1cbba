// The main window's logic: fields, handlers and private operations of the client.
// It reaches the window only through TWindowOps and the UI queue, so it builds without a toolkit.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TcpClient.h"
#include "UdpServer.h"
#include "UiQueue.h"
#include "uP2PCommon.h"
#include "uWindowOps.h"

class TListenThread;

// One peer table entry; empty when Host is empty and Port is 0.
struct TPeerClient {
  std::string Host;
  std::int32_t Port = 0;
};

class TFrmP2PClient {
 public:
  // Where FormCreate finds the machine's addresses; replaceable for tests.
  using TAddressLister = std::function<std::vector<std::string>()>;

  TFrmP2PClient(TWindowOps& window, TUiQueue& queue, TAddressLister addresses = {});
  // Closes the queue, stops the UDP endpoint, then the TCP connection and any reader, silently.
  ~TFrmP2PClient();
  TFrmP2PClient(const TFrmP2PClient&) = delete;
  TFrmP2PClient& operator=(const TFrmP2PClient&) = delete;

  // Event handlers, run on the UI thread.
  void FormCreate();
  void BtnRecvMsgDelClick();
  void chkTCPActiveClick();
  void TCPClientConnected();
  void TCPClientStatus(TIdStatus status, const std::string& text);
  void UDPServerUDPRead(const std::string& data);
  void BtnSendAllMsgClick();
  void BtnSendMsgClick();

  // The "set the tick" operation: a change runs chkTCPActiveClick before returning.
  void SetTCPActive(bool checked);

  const std::string& UserID() const { return FUserID; }
  const std::string& LocalIP() const { return FLocalIP; }
  const std::array<TPeerClient, MAX_PEERS>& Peers() const { return FPeers; }
  bool HasListenThread() const { return FListenThread != nullptr; }
  TTcpClient& TCPClient() { return *FTCPClient; }
  TUdpServer& UDPServer() { return *FUDPServer; }

 private:
  void ConnectBranch();
  void DisconnectBranch();
  void ListenThreadReceive(const TPacketHeader& header, const std::string& stream);
  void StartUDPServer();
  void GetConnInfoSet(const std::string& stream);
  void RetireListenThread();

  TWindowOps& FWindow;
  TUiQueue& FQueue;
  TAddressLister FAddresses;

  std::unique_ptr<TUdpServer> FUDPServer;
  std::unique_ptr<TTcpClient> FTCPClient;

  TListenThread* FListenThread = nullptr;
  // Readers that were told to stop; joined when they end, at the latest at destruction.
  std::vector<std::unique_ptr<TListenThread>> FReaders;
  std::string FLocalIP;
  std::string FUserID;
  std::array<TPeerClient, MAX_PEERS> FPeers{};
};
