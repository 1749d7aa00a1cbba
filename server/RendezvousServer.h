// The rendezvous server: one thread, one epoll loop over the TCP listener, the UDP socket and
// every client connection. Clients log in over TCP and are told (command 16) to register their
// UDP endpoint; the registration datagram's source becomes their public endpoint; every user
// with a known endpoint receives the connection-info set (command 17) when it changes, at most
// once per set interval (TSetPacer); the set's bytes are built once and shared by every
// connection (TOutputQueue).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "Connection.h"
#include "Fd.h"
#include "Options.h"
#include "Registry.h"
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
  TSetPacer pacer_;
};
