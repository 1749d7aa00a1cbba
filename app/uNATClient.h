// The main window's logic: fields, handlers and private operations of the client.
// It reaches the window only through TWindowOps and the UI queue, so it builds without a toolkit.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "KeepalivePlan.h"
#include "KeepaliveTicker.h"
#include "KnownSenders.h"
#include "PrivateChat.h"
#include "PrivateDrops.h"
#include "ReliableChat.h"
#include "TcpClient.h"
#include "UdpServer.h"
#include "UiQueue.h"
#include "uP2PCommon.h"
#include "uWindowOps.h"

class TListenThread;

// How often the timers of reliable delivery are looked at: a quarter of kAckDelay, so an
// acknowledgement or a resend is late by at most that; when nothing is pending a round costs a
// scan of the private peers.
inline constexpr std::chrono::milliseconds kDeliveryTick{50};

// The keepalive's clock and how often its ticker offers a round; tests shorten both.
struct TKeepaliveTiming {
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  std::chrono::steady_clock::duration tick = kKeepaliveTick;
  std::chrono::steady_clock::duration delivery_tick = kDeliveryTick;
};

// One peer table entry; empty when Host is empty and Port is 0.
struct TPeerClient {
  std::string Host;
  std::int32_t Port = 0;
  // Where its hole punch goes, as resolved when listed: the only source shown as this peer.
  // The punch itself may wait for the keepalive's budget, or be left out when the endpoint was
  // sent something within the keepalive period.
  std::optional<TUdpEndpoint> Punched;
  // The id as the set gave it (its row shows it escaped): with Host and Port it names the user
  // whose selection a new set keeps.
  std::string UserID;
};

// A peer's first private messages can reach us before the keys frame that names it (the relay
// path is faster than our reading of the TCP stream): they wait for the next keys frame. The
// server sends it right after the set, or alone within a set interval when a key comes late;
// 2 s covers both on any real path. A peer sends at most a burst of messages in that time; 32
// bounds what a flood of sealed datagrams in a listed user's name can hold (8 KiB each).
inline constexpr std::chrono::milliseconds kAwaitKeyFor{2000};
inline constexpr std::size_t kMaxAwaitingKey = 32;

class TFrmP2PClient {
 public:
  // Where FormCreate finds the machine's addresses; replaceable for tests.
  using TAddressLister = std::function<std::vector<std::string>()>;

  TFrmP2PClient(TWindowOps& window, TUiQueue& queue, TAddressLister addresses = {},
                TKeepaliveTiming timing = {});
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
  // Shows the datagram only when it comes from an endpoint listed since the endpoint opened or
  // from the rendezvous server, and is not empty (an empty one is a keepalive).
  void UDPServerUDPRead(const std::string& data, const TUdpEndpoint& from);
  void BtnSendAllMsgClick();
  void BtnSendMsgClick();

  // The "set the tick" operation: a change runs chkTCPActiveClick before returning.
  void SetTCPActive(bool checked);

  // Test only: without keepalives a quiet path is forgotten by the routers on the way.
  void SetKeepaliveEnabled(bool enabled) { FKeepaliveEnabled = enabled; }

  const std::string& UserID() const { return FUserID; }
  const std::string& LocalIP() const { return FLocalIP; }
  const std::vector<TPeerClient>& Peers() const { return FPeers; }
  bool HasListenThread() const { return FListenThread != nullptr; }
  TTcpClient& TCPClient() { return *FTCPClient; }
  const TPrivateChat& PrivateChat() const { return FPrivate; }
  const TReliableChat& ReliableChat() const { return FReliable; }
  TUdpServer& UDPServer() { return *FUDPServer; }

 private:
  void ConnectBranch();
  void DisconnectBranch();
  void ListenThreadReceive(const TPacketHeader& header, const std::string& stream);
  void StartUDPServer();
  void GetConnInfoSet(const std::string& stream);
  void RetireListenThread();
  void EmptyPeers();
  // The peer of the selected row, or nothing when no row is selected.
  std::optional<TPeerClient> SelectedPeer() const;
  bool IsKnownSender(const TUdpEndpoint& from) const;
  void KeepaliveRound();
  // Every line of both logs goes through here, and every row of lbUsers is escaped alike.
  void AppendLine(TLogId log, const std::string& text);
  std::string PunchText() const;
  // The channel of a listed user whose key the server gave, or null: that user is plain.
  TPrivateChannel* PrivateChannelOf(const TPeerClient& peer) const;
  // The keys frame; then every row shows whether its user is private.
  void PrivateKeys(const std::string& stream);
  void MarkPrivateRow(std::size_t row);
  // A sealed hello to the peer of the row when it is private and the budget allows: it goes
  // with each punch, so the relay learns a proven mapping as soon as the path opens.
  void HelloWithPunch(std::size_t row);
  // The channels of the listed private users by id, for opening their datagrams.
  TChannelLookup ListedChannels() const;
  // A datagram in the private form: opened and shown (ReadPrivate), or dropped and counted.
  // False when it is not in that form.
  bool ReadPrivate(const std::string& data, const TUdpEndpoint& from);
  // A private message from a sender the keys frame has not named yet waits for the next one
  // (RetryAwaitingKey, after each keys frame), at most kAwaitKeyFor and kMaxAwaitingKey of them.
  void AwaitKey(const std::string& data, const TUdpEndpoint& from);
  void RetryAwaitingKey();
  // A datagram that opened as private: shown as the plain one would be, a hello not at all.
  void PrivateRead(const TPrivateOpened& opened, const TUdpEndpoint& from);
  void LogDrops(const std::optional<std::string>& line);
  // Reliable delivery to private peers: a numbered message sent, what the timers make due, the
  // peers that left the list, and the lines it has for the peer log.
  void SendNumbered(const TReliableChat::TSend& send, const TUdpEndpoint& to);
  void DeliveryRound();
  // The timers' ticker runs only while they may have work: an idle client does not wake for them.
  void ArmDelivery();
  void SendAck(const TReliableChat::TPeer& peer);
  void DeliveryLeft();
  void ShowDelivery(const std::vector<TReliableChat::TLine>& lines);
  // Where a private peer is listed now, or nothing when it is not (under that key).
  std::optional<TUdpEndpoint> ListedAt(const TReliableChat::TPeer& peer) const;
  // The text of a message as the plain one shows it.
  static std::string ShownLine(const std::string& sender, EMessageForm form,
                               const std::string& text);
  // The peer of the row proved itself from another endpoint (its router gave it a new port,
  // or the path changed between relay and direct): our sends follow it at once.
  void Roam(std::size_t row, const TUdpEndpoint& to);
  std::chrono::steady_clock::time_point Now() const { return FNow(); }

  TWindowOps& FWindow;
  TUiQueue& FQueue;
  TAddressLister FAddresses;

  std::unique_ptr<TUdpServer> FUDPServer;
  std::unique_ptr<TTcpClient> FTCPClient;

  std::function<std::chrono::steady_clock::time_point()> FNow;
  TKeepalivePlan FKeepalive;
  std::unique_ptr<TKeepaliveTicker> FKeepaliveTicker;
  bool FKeepaliveEnabled = true;
  // Where this connection's registration went, as resolved then; the keepalive repeats it there.
  std::optional<TUdpEndpoint> FRegistrationTo;

  TListenThread* FListenThread = nullptr;
  // Readers that were told to stop; joined when they end, at the latest at destruction.
  std::vector<std::unique_ptr<TListenThread>> FReaders;
  std::string FLocalIP;
  std::string FUserID;
  // The connection is up and its end has not been logged yet: whoever ends it, the server or
  // the user, "Disconnected." is logged once.
  bool FEndPending = false;
  // Slot k is row k of lbUsers. MAX_PEERS slots, growing with a larger set so that every
  // listed user has its slot.
  std::vector<TPeerClient> FPeers = std::vector<TPeerClient>(MAX_PEERS);
  // The rendezvous server's addresses (host order): of the TCP connection and of the
  // registration's destination. Datagrams from them are shown whatever their port.
  std::uint32_t FServerTcpAddress = 0;
  std::uint32_t FServerUdpAddress = 0;
  // Every endpoint listed since the endpoint opened (it stays open for the rest of the run).
  TKnownSenders FKnownSenders;

  TPrivateChat FPrivate;
  TPrivateDrops FPrivateDrops;
  TReliableChat FReliable;
  std::unique_ptr<TKeepaliveTicker> FDeliveryTicker;
  // The first row of each id and of each punched endpoint in the current set.
  std::unordered_map<std::string, std::size_t> FRowOfId;
  std::unordered_map<std::uint64_t, std::size_t> FRowOfEndpoint;
  // Rows the current set punched before their user's key was known: the keys frame that follows
  // the set sends their hello.
  std::vector<std::size_t> FHelloOwed;
  struct TAwaitingKey {
    std::string data;
    TUdpEndpoint from;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<TAwaitingKey> FAwaitingKey;
};
