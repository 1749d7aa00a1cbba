// The TCP client of the server connection: blocking connect with status reports, raw writes,
// and a disconnect that reports itself only when it closes an open connection.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "HostResolve.h"
#include "LoginKeepalive.h"
#include "TcpConnection.h"
#include "uP2PCommon.h"

// A connect that gets no answer fails with ETIMEDOUT after this long. A reachable server
// answers within a round trip (a lost SYN is resent after 1 s and 3 s, so 10 s covers two
// losses); the system's own attempt would run about two minutes with the window unusable.
inline constexpr std::chrono::milliseconds kConnectTimeLimit{10000};
// The connect waits in slices this long and runs OnConnectWait between them: the window is
// repainted and a close request is seen within a slice.
inline constexpr std::chrono::milliseconds kConnectSlice{50};

enum class TIdStatus { hsResolving, hsConnecting, hsConnected, hsDisconnecting, hsDisconnected };

// The status's log text; arg fills the pattern of hsResolving and hsConnecting.
std::string StatusText(TIdStatus status, const std::string& arg = {});

class TTcpClient {
 public:
  std::string Host;
  int Port = SERVER_TCP_PORT;

  std::function<void(TIdStatus, const std::string&)> OnStatus;
  // Runs inside Connect once the connection is open; a failure fails the connect.
  std::function<void()> OnConnected;
  // Runs between the slices of the connect's wait, on the connecting thread; returning false
  // aborts the connect, which then fails with EINTR ("Interrupted system call.").
  std::function<bool()> OnConnectWait;
  std::chrono::milliseconds ConnectTimeout = kConnectTimeLimit;
  // Set on every connection once it is open; a dead path then fails the reader's read.
  TTcpKeepalive Keepalive = kLoginKeepalive;
  // Looks up a host name with a bounded wait; must outlive the client.
  THostResolver* Resolver = &DefaultHostResolver();

  ~TTcpClient() { CloseSilently(); }

  // Blocks until open (and OnConnected has run) or failed. On failure the socket is closed,
  // no status is raised, and the error is thrown: an empty message for an empty Host.
  void Connect();
  // True while Connect runs (so also inside OnConnectWait and OnConnected).
  bool Connecting() const { return connecting_; }
  void Write(const void* data, std::size_t size);
  // On an open connection: hsDisconnecting, close, hsDisconnected. Otherwise nothing.
  void Disconnect();
  // Closes an open connection without any status (program end).
  void CloseSilently();

  bool IsOpen() const { return conn_ && conn_->IsOpen(); }
  // The IPv4 address (host order) of the last successful connect, 0 before any.
  std::uint32_t RemoteAddress() const { return remote_address_; }
  const std::shared_ptr<TTcpConnection>& Connection() const { return conn_; }

 private:
  void Status(TIdStatus status, const std::string& arg = {});
  // Connects fd to remote within ConnectTimeout, running OnConnectWait between slices.
  void ConnectWithin(int fd, const sockaddr_in& remote);

  std::shared_ptr<TTcpConnection> conn_;
  std::uint32_t remote_address_ = 0;
  bool connecting_ = false;
};
