// The main window's logic: its handlers, composed of the client's parts. It reaches the window
// only through TWindowOps and the UI queue, so it builds without a toolkit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "DatagramSocket.h"
#include "DeliveryDriver.h"
#include "PathCheck.h"
#include "PathKeeper.h"
#include "PeerTable.h"
#include "PeerTrust.h"
#include "PrivateChat.h"
#include "PrivateIntake.h"
#include "RelayPacer.h"
#include "Relogin.h"
#include "ReplyCredit.h"
#include "ServerSession.h"
#include "SilentPaths.h"
#include "UiQueue.h"
#include "uP2PCommon.h"
#include "uWindowOps.h"

// The client's clock and how often its tickers offer a round; tests shorten them.
struct TKeepaliveTiming {
  TClock now;  // empty: the steady clock
  std::chrono::steady_clock::duration tick = kKeepaliveTick;
  std::chrono::steady_clock::duration delivery_tick = kDeliveryTick;
  std::chrono::steady_clock::duration reconnect_tick = kReconnectTick;
  TRandomUnit random;  // of the reconnect delays; empty: the process's own
};

// Where the client keeps the user's identities and remembered peers. Without a folder both live
// in memory for the run alone: a new identity at each login, nothing remembered.
struct TClientFiles {
  std::string folder;
  TToday today = UtcToday;
};

class TFrmP2PClient {
 public:
  // Where FormCreate finds the machine's addresses; replaceable for tests.
  using TAddressLister = std::function<std::vector<std::string>()>;

  TFrmP2PClient(TWindowOps& window, TUiQueue& queue, TAddressLister addresses = {},
                TKeepaliveTiming timing = {}, TClientFiles files = {});
  // Closes the queue, then the parts: tickers, the TCP connection and its readers (silently),
  // the UDP socket.
  ~TFrmP2PClient();
  TFrmP2PClient(const TFrmP2PClient&) = delete;
  TFrmP2PClient& operator=(const TFrmP2PClient&) = delete;

  // Event handlers, run on the UI thread.
  void FormCreate();
  void BtnRecvMsgDelClick();
  void chkTCPActiveClick();
  void TCPClientConnected();
  void TCPClientStatus(TIdStatus status, const std::string& text);
  // Shows the datagram only when it comes from an endpoint listed since the socket opened or
  // from the rendezvous server, and is not empty (an empty one is a keepalive).
  void UDPServerUDPRead(const std::string& data, const TUdpEndpoint& from);
  void BtnSendAllMsgClick();
  void BtnSendMsgClick();
  // The users list's menu: the user compared the row's safety code with its peer (or takes the
  // mark back).
  void MarkVerifiedClick(int row, bool verified);

  // The "set the tick" operation: a change runs chkTCPActiveClick before returning.
  void SetTCPActive(bool checked);

  // Test only: without keepalives a quiet path is forgotten by the routers on the way.
  void SetKeepaliveEnabled(bool enabled) { FPaths.SetEnabled(enabled); }

  const std::string& UserID() const { return FUserID; }
  const std::string& LocalIP() const { return FLocalIP; }
  const std::vector<TPeerClient>& Peers() const { return FPeers.Rows(); }
  bool HasListenThread() const { return FListenThread != nullptr; }
  TTcpClient& TCPClient() { return FSession.Client(); }
  const TPrivateChat& PrivateChat() const { return FPrivate; }
  const TReliableChat& ReliableChat() const { return FDelivery.Chat(); }
  TDatagramSocket& UDPServer() { return *FSocket; }

 private:
  void ConnectBranch();
  void DisconnectBranch();
  // Connects to the host in the box and starts the reader of the connection.
  void OpenSession();
  // Our server was lost: the list and the peers stay, relayed pairs wait, and a try is due.
  void LostServer();
  // A reconnect try: its status lines show only when it connects; a failure schedules the next.
  void TryLogin();
  // The peers listed private now, where each is listed.
  std::unordered_map<std::string, TUdpEndpoint> PrivateEndpoints() const;
  void ReportSilentPaths();
  void ListenThreadReceive(const TPacketHeader& header, const std::string& stream);
  void StartUDPServer();
  // Applies the set to the peer table and punches each listed peer.
  void GetConnInfoSet(const std::string& stream);
  void PrivateOffer(const std::string& stream);
  // The keys frame; then every row shows whether its user is private.
  void PrivateKeys(const std::string& stream);
  void MarkPrivateRow(std::size_t row);
  // The login id's identity and remembered peers; private chat stays off when either is refused.
  void OpenIdentity();
  void AppendTrustLines(const TTrustLines& lines);
  // The peer of the row answered a path check from another endpoint: our sends follow it.
  void Roam(std::size_t row, const TUdpEndpoint& to);
  // The path check's kinds, and where a peer heard from elsewhere starts one.
  void WirePathCheck();
  // Every line of both logs goes through here, and every row of lbUsers is escaped alike.
  void AppendLine(TLogId log, const std::string& text);
  void WireParts();

  TWindowOps& FWindow;
  TUiQueue& FQueue;
  TAddressLister FAddresses;
  TClock FNow;
  std::string FLocalIP;
  std::string FUserID;

  std::unique_ptr<TDatagramSocket> FSocket;
  TServerSession FSession;
  // The session's current reader, or null when not connected.
  TListenThread* FListenThread = nullptr;
  TClientFiles FFiles;
  TPrivateChat FPrivate;
  TPeerTrust FTrust;
  TRelayPacer FPacer;
  TReplyCredit FCredit;
  TPeerTable FPeers;
  TPathKeeper FPaths;
  TPathCheck FPathCheck;
  TPrivateIntake FIntake;
  TDeliveryDriver FDelivery;
  TSilentPaths FSilent;
  TRelogin FRelogin;
  // While a reconnect try connects: its status lines, shown only when it succeeds.
  std::vector<std::string>* FTryLines = nullptr;
};
