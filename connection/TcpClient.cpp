/*
 * Opens the server connection in stages and reports progress through OnStatus. Connect binds a
 * socket, resolves Host, waits in ConnectWithin and sets keepalive; only then does it wrap the
 * descriptor in the shared TTcpConnection that Write, Disconnect and CloseSilently work on. Until
 * that point a local TFd owns the descriptor, so a failure leaves conn_ empty.
 */
#include "TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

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

void TTcpClient::ConnectWithin(int fd, const sockaddr_in& remote) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) ThrowLastSocketError();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect still under way; other errors end
    // the attempt.
    if (errno != EINPROGRESS) ThrowLastSocketError();
    const auto deadline = std::chrono::steady_clock::now() + ConnectTimeout;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) ThrowSocketError(ETIMEDOUT);
      // Rounded up: a wait cut short by the rounding would end the connect before its limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pollfd p{fd, POLLOUT, 0};
      // With 10 s left this waits 50 ms, with 20 ms left only 20 ms, so a slice does not overrun
      // the deadline.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kConnectSlice).count()));
      // An interrupted poll counts as an empty slice: the loop goes on and works out the time left
      // from the fixed deadline.
      if (ready < 0 && errno != EINTR) ThrowLastSocketError();
      if (ready > 0) break;
      if (OnConnectWait && !OnConnectWait()) ThrowSocketError(EINTR);
    }
    // A ready socket only means the attempt has ended; SO_ERROR tells how, for example
    // ECONNREFUSED from a closed port.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) ThrowLastSocketError();
    if (err != 0) ThrowSocketError(err);
  }
  // The reader and the login write block; only the connect itself waits in slices.
  if (::fcntl(fd, F_SETFL, flags) != 0) ThrowLastSocketError();
}

void TTcpClient::Connect() {
  if (Host.empty()) throw EP2PError("");
  // Gives up this client's share only; a reader still holding the old connection keeps it alive.
  conn_.reset();
  connecting_ = true;
  // Clears the flag on every way out, the throws below included.
  struct TEndConnecting {
    bool& flag;
    ~TEndConnecting() { flag = false; }
  } end_connecting{connecting_};

  TFd fd = OpenSocket(SOCK_STREAM);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    ThrowLastSocketError();

  if (!ParseDottedQuad(Host)) Status(TIdStatus::hsResolving, Host);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr = Resolver->Resolve(Host);
  remote.sin_port = htons(static_cast<std::uint16_t>(Port));
  Status(TIdStatus::hsConnecting, FormatIPv4(remote.sin_addr));

  ConnectWithin(fd.Get(), remote);
  SetTcpKeepalive(fd.Get(), Keepalive);

  auto conn = std::make_shared<TTcpConnection>(std::move(fd));
  // Set before the callbacks run, so that OnConnected can already call Write.
  conn_ = conn;
  remote_address_ = ntohl(remote.sin_addr.s_addr);
  try {
    Status(TIdStatus::hsConnected);
    if (OnConnected) OnConnected();
  } catch (...) {
    // A callback may have shared the connection, so resetting conn_ alone could leave the socket
    // open.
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
