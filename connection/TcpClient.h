// The TCP client of the server connection: blocking connect with status reports, raw writes,
// and a disconnect that reports itself only when it closes an open connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TcpConnection.h"
#include "uP2PCommon.h"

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

  ~TTcpClient() { CloseSilently(); }

  // Blocks until open (and OnConnected has run) or failed. On failure the socket is closed,
  // no status is raised, and the error is thrown: an empty message for an empty Host.
  void Connect();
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

  std::shared_ptr<TTcpConnection> conn_;
  std::uint32_t remote_address_ = 0;
};
