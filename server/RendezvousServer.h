// The rendezvous server: one thread, one event loop (TEventLoop) over the TCP listener, the UDP
// socket, every client connection and the relay's sockets. Each feature is a part that keeps
// its own state and registers its descriptors, timers and turn-end work on the loop; this class
// only builds the parts and wires them together:
//  - TClientSessions: the connections, their logins, sending; frames and events for the rest;
//  - TRegistration: the UDP registrations that give each user its public endpoint;
//  - TSetDistribution: the connection-info sets, paced and within each connection's budget;
//  - TPrivateKeyFrames: private chat's offer, the client's key, and the keys frame after each set;
//  - TRelay (relay modes all and auto), TPathReports (auto: our clients' reports of a silent
//    path), and the service manager's notifications.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <optional>
#include <utility>

#include "ClientSessions.h"
#include "EventLoop.h"
#include "Fd.h"
#include "LogRepeats.h"
#include "Options.h"
#include "PathReports.h"
#include "PrivateKeyFrames.h"
#include "Registration.h"
#include "Relay.h"
#include "ServiceNotifier.h"
#include "SetDistribution.h"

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
  // Tells the service manager when the server is ready, that its loop turns, how busy it is,
  // and when it stops (ServiceNotifier.h). Call before Run().
  void NotifyServiceManager(TServiceNotifier notifier) { notifier_.emplace(std::move(notifier)); }
  // What the status line shows.
  TServerFigures Figures() const;
  // Serves until Stop() or the stop descriptor; then closes every connection.
  void Run();
  // Safe from any thread, also before Run().
  void Stop();

 private:
  using TClock = std::chrono::steady_clock;

  // Both bound sockets, opened before the parts that serve them.
  struct TSockets {
    in_addr address{};
    TFd listener;
    int tcp_port = 0;
    TFd udp;
    int udp_port = 0;
  };
  static TSockets OpenSockets(const TServerOptions& options);
  TRendezvousServer(const TServerOptions& options, TSockets sockets);

  TServerOptions options_;
  int tcp_port_ = 0;
  int udp_port_ = 0;
  TEventLoop loop_;
  TFd wake_;
  TLogRepeats repeats_;
  TClientSessions sessions_;
  TRegistration registration_;
  TSetDistribution sets_;
  TPrivateKeyFrames key_frames_;
  std::optional<TServiceNotifier> notifier_;
  std::optional<TRelay> relay_;               // relay modes all and auto
  std::optional<TPathReports> path_reports_;  // auto
};
