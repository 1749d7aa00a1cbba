#include "TcpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "HostResolve.h"
#include "SocketError.h"

std::string StatusText(TIdStatus status, const std::string& arg) {
  switch (status) {
    case TIdStatus::hsResolving:
      return "Resolving hostname " + arg + ".";
    case TIdStatus::hsConnecting:
      return "Connecting to " + arg + ".";
    case TIdStatus::hsConnected:
      return "Connected.";
    case TIdStatus::hsDisconnecting:
      return "Disconnecting.";
    case TIdStatus::hsDisconnected:
      return "Disconnected.";
  }
  return {};
}

void TTcpClient::Status(TIdStatus status, const std::string& arg) {
  if (OnStatus) OnStatus(status, StatusText(status, arg));
}

void TTcpClient::Connect() {
  if (Host.empty()) throw EP2PError("");
  conn_.reset();

  TFd fd = OpenSocket(SOCK_STREAM);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    ThrowLastSocketError();

  if (!ParseDottedQuad(Host)) Status(TIdStatus::hsResolving, Host);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr = ResolveIPv4(Host);
  remote.sin_port = htons(static_cast<std::uint16_t>(Port));
  Status(TIdStatus::hsConnecting, FormatIPv4(remote.sin_addr));

  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
    ThrowLastSocketError();

  auto conn = std::make_shared<TTcpConnection>(std::move(fd));
  conn_ = conn;
  remote_address_ = ntohl(remote.sin_addr.s_addr);
  try {
    Status(TIdStatus::hsConnected);
    if (OnConnected) OnConnected();
  } catch (...) {
    conn->Close();
    conn_.reset();
    throw;
  }
}

void TTcpClient::Write(const void* data, std::size_t size) {
  if (!conn_) ThrowSocketError(ENOTCONN);
  conn_->WriteAll(data, size);
}

void TTcpClient::Disconnect() {
  if (!IsOpen()) return;
  Status(TIdStatus::hsDisconnecting);
  // Even if the reader met the server's close meanwhile, its own report is dropped because
  // it was told to stop first; this is the one "Disconnected." line.
  conn_->Close();
  Status(TIdStatus::hsDisconnected);
}

void TTcpClient::CloseSilently() {
  if (conn_) conn_->Close();
}
