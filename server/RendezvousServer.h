// The rendezvous server: one thread, one epoll loop over the TCP listener, the UDP socket and
// every client connection. Clients log in over TCP and are told (command 16) to register their
// UDP endpoint; the registration datagram's source becomes their public endpoint; every user
// with a known endpoint receives the connection-info set (command 17) when it changes, at most
// once per set interval (TSetPacer); the set's bytes are built once and shared by every
// connection (TOutputQueue). In relay mode each listed user also gets a UDP relay socket, and
// the set lists users there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Connection.h"
#include "Fd.h"
#include "OpenUdpRetry.h"
#include "Options.h"
#include "Registry.h"
#include "RelayTable.h"
#include "RepeatLog.h"
#include "SetPacer.h"

class TRendezvousServer {
 public:
  // Opens and binds both sockets; throws EP2PError when either cannot be bound.
  explicit TRendezvousServer(const TServerOptions& options);
  TRendezvousServer(const TRendezvousServer&) = delete;
  TRendezvousServer& operator=(const TRendezvousServer&) = delete;

  // The bound ports, also when the options asked for any free port.
  int TcpPort() const { return tcp_port_; }
  int UdpPort() const { return udp_port_; }
  // The UDP socket's receive buffer as getsockopt reports it.
  int UdpReceiveBuffer() const;

  // Run() also returns once fd becomes readable (e.g. a signalfd). Call before Run().
  void StopWhenReadable(int fd);
  // Serves until Stop() or the stop descriptor; then closes every connection.
  void Run();
  // Safe from any thread, also before Run().
  void Stop();

 private:
  using TClock = std::chrono::steady_clock;

  void AcceptAll();
  void AcceptOne(int fd, const sockaddr_in& peer);
  void ReceiveDatagrams();
  void HandleRegistration(std::string_view datagram, const sockaddr_in& from);
  void OnConnectionEvent(TConnId id, std::uint32_t events);
  // False when the connection was dropped.
  bool HandleLogin(TConnId id, TConnection& conn, const TClientFrame& frame);
  void SendToClient(TConnId id, TConnection& conn, std::string_view bytes);
  void SendSetToClient(TConnId id, TConnection& conn, const TFrameBytes& set);
  // Drops the connection when its send failed or it leaves too much unread; else watches for
  // writability while output is left.
  void AfterSend(TConnId id, TConnection& conn, TConnection::EIo result);
  void WatchWritable(TConnId id, TConnection& conn, bool on);
  enum class EDrop {
    Ended,    // the client closed, or the socket failed
    Refused,  // the server ends it for breaking a rule
    Reset,    // refused, and whatever is still queued for it is discarded
  };
  // Closes the connection; a user who had logged in leaves.
  void Drop(TConnId id, const std::string& reason, EDrop how);
  void ExpireLogins();
  int WaitTimeoutMs() const;
  void SendSets();

  // Relay mode (ServerRelay.cpp). Relay sockets' epoll tags are this bit and the port, far
  // above any connection id.
  static constexpr std::uint64_t kTagRelay = std::uint64_t{1} << 63;
  void LogMode() const;
  // Gives every listed user a relay port and closes the ports of users who left.
  void SyncRelays();
  TRelayTable::EBind OpenRelaySocket(std::uint16_t port);
  void CloseRelay(TConnId user);
  void CloseRelays();
  void ReceiveRelayed(std::uint16_t port);
  // The address written in the set that this recipient gets (the same for every recipient in
  // direct mode); nothing when it gets no set.
  std::optional<std::uint32_t> SetAddressFor(TConnId id, const TConnection& conn) const;
  std::string SetTextAt(std::uint32_t address) const;
  // Bounds against hostile clients (ServerBounds.cpp).
  // Logs the line unless lines of this kind come too often; those are summed (RepeatLog.h).
  void LogRepeated(std::string_view kind, const std::string& text);
  // Closes the connection accepted first among those not logged in; false when there is none.
  bool EvictOldestPendingLogin(const std::string& reason);
  std::size_t PendingLogins() const { return conns_.size() - registry_.UserCount(); }
  // Deferred endpoint changes, resends of command 16, summaries of repeated log lines.
  void RunTimers();
  std::optional<TClock::time_point> NextTimer() const;

  TServerOptions options_;
  TFd epoll_;
  TFd listener_;
  TFd udp_;
  TFd wake_;
  // Kept open, to be closed when descriptors run out, so that one pending connection can still
  // be accepted and closed instead of the listener staying readable for ever.
  TFd spare_;
  int tcp_port_ = 0;
  int udp_port_ = 0;
  bool stopping_ = false;

  TConnId next_id_;
  std::unordered_map<TConnId, TConnection> conns_;
  // Accepted connections by login deadline; the order of acceptance is the order of deadlines.
  std::deque<std::pair<TClock::time_point, TConnId>> login_deadlines_;
  TRegistry registry_;

  std::optional<TRelayTable> relay_;  // relay mode only
  std::unordered_map<std::uint16_t, TFd> relay_sockets_;
  // Listed users who got no relay port; kept so that each is logged once.
  std::unordered_set<TConnId> relay_waiting_;
  TOpenUdpRetry open_udp_retry_;
  TRepeatLog repeats_;
  TSetPacer pacer_;
};
