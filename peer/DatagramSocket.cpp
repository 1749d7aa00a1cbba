/*
 * Sends and receives UDP datagrams on one bound socket. Open binds it and starts the listener
 * thread, which polls the socket and an eventfd together and passes each accepted datagram to the
 * UI queue. The sending methods share one function that checks the destination before sendto.
 * Stopping takes both a flag, which tells the loop to leave, and the eventfd, which ends its wait
 * in poll; nothing clears the flag again.
 */
#include "DatagramSocket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "Destination.h"
#include "HostResolve.h"
#include "SocketError.h"

namespace {

constexpr int kPollIntervalMs = 1000;
constexpr const char* kBindFailedText =
    "Could not bind socket. Address and port are already in use.";
constexpr const char* kTooBigText = "Package Size Too Big.";
constexpr const char* kNotAllSentText = "Not all bytes sent.";

// Keeps the low 16 bits of port: 65537 becomes 1 and -1 becomes 65535.
sockaddr_in MakeAddress(in_addr addr, std::int32_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu));
  return sa;
}

}  // namespace

TDatagramSocket::TDatagramSocket(TUiQueue& queue) : queue_(queue) {}

TDatagramSocket::~TDatagramSocket() {
  // Set before the wake-up, so the listener finds the flag set when poll returns.
  stop_.store(true);
  if (wake_.Valid()) {
    const std::uint64_t one = 1;
    // An eventfd write of 1 can only fail on counter overflow, which one write cannot reach.
    [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
  }
  // The listener uses the bare descriptor number, so the socket may close only after the join;
  // otherwise the number could be reused while it is still being polled.
  if (listener_.joinable()) listener_.join();
  socket_.Reset();
}

void TDatagramSocket::Open() {
  if (active_) return;
  if (!binding_port_) binding_port_ = DefaultPort;
  socket_.Reset();

  // Held locally until every step has succeeded, so an exception on the way closes it and leaves
  // the endpoint inactive.
  TFd sock = OpenSocket(SOCK_DGRAM);
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  const sockaddr_in local = MakeAddress(any, *binding_port_);
  if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    throw EP2PError(kBindFailedText);  // sock closes here; the binding stays
  }
  if (BroadcastEnabled) {
    const int on = 1;
    if (::setsockopt(sock.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
      ThrowLastSocketError();
  }
  // An eventfd left by an earlier attempt that failed later on is used again.
  if (!wake_.Valid()) {
    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) ThrowLastSocketError();
    wake_.Reset(efd);
  }
  const int fd = sock.Get();
  const int wake = wake_.Get();
  const std::size_t buffer_size = BufferSize;
  try {
    listener_ = std::thread([this, fd, wake, buffer_size] { ListenLoop(fd, wake, buffer_size); });
  } catch (const std::system_error& e) {
    ThrowSocketError(e.code().value());
  }
  // The move passes on ownership but keeps the descriptor number, so the fd given to the listener
  // stays right.
  socket_ = std::move(sock);
  active_ = true;
}

void TDatagramSocket::ClearBindings() {
  if (active_) return;
  binding_port_.reset();
  socket_.Reset();
}

int TDatagramSocket::LocalPort() const {
  if (!active_ || !socket_.Valid()) return 0;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Asks the kernel instead of using binding_port_, because a bind to port 0 gets a port the
  // kernel picks.
  if (::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

TUdpEndpoint TDatagramSocket::Send(const std::string& host, std::int32_t port,
                                   const std::string& data) {
  if (!active_) Open();
  return SendDatagram(MakeAddress(Resolver->Resolve(host), port), data);
}

TUdpEndpoint TDatagramSocket::Locate(const std::string& host, std::int32_t port) {
  const sockaddr_in to = MakeAddress(Resolver->Resolve(host), port);
  CheckUnicastDestination(to.sin_addr, broadcasts_.At(std::chrono::steady_clock::now()));
  return {ntohl(to.sin_addr.s_addr), ntohs(to.sin_port)};
}

TUdpEndpoint TDatagramSocket::SendDatagram(const sockaddr_in& to, const std::string& data) {
  CheckUnicastDestination(to.sin_addr, broadcasts_.At(std::chrono::steady_clock::now()));
  ssize_t sent;
  // A signal can interrupt sendto before anything has been sent, so the call is repeated.
  do {
    sent = ::sendto(socket_.Get(), data.data(), data.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    if (errno == EMSGSIZE) throw EP2PError(kTooBigText);
    ThrowLastSocketError();
  }
  if (static_cast<std::size_t>(sent) < data.size()) throw EP2PError(kNotAllSentText);
  return {ntohl(to.sin_addr.s_addr), ntohs(to.sin_port)};
}

void TDatagramSocket::SendTo(const TUdpEndpoint& to, const std::string& data) {
  if (!active_) ThrowSocketError(EBADF);
  in_addr addr{};
  addr.s_addr = htonl(to.Address);
  SendDatagram(MakeAddress(addr, to.Port), data);
}

void TDatagramSocket::ListenLoop(int fd, int wake, std::size_t buffer_size) {
  // A size of 0 still gets one byte of storage, but then only empty datagrams pass the length test
  // below.
  std::vector<char> buffer(buffer_size > 0 ? buffer_size : 1);
  while (!stop_.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, 2, kPollIntervalMs);
    if (stop_.load() || (ready > 0 && fds[1].revents != 0)) break;
    if (ready <= 0 || fds[0].revents == 0) continue;  // time-out, EINTR or nothing for us

    // MSG_TRUNC makes recv return the datagram's real length, so a longer one is seen whole
    // and dropped instead of being cut to the buffer.
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT keeps the thread from blocking here, where the eventfd could not wake it, when
    // the datagram that poll reported has since been discarded.
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer_size, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;  // a failed receive is dropped; the listener goes on
    if (static_cast<std::size_t>(n) > buffer_size) continue;  // longer than BufferSize

    const std::string data(buffer.data(), static_cast<std::size_t>(n));
    const TUdpEndpoint source{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    try {
      // Capturing data and source by reference relies on Synchronize not returning while the
      // function can still run.
      queue_.Synchronize([this, &data, &source] {
        if (stop_.load()) return;  // shutting down: the datagram is not shown
        if (OnUDPRead) OnUDPRead(data, source);
      });
    } catch (...) {
      // A failing handler or a cancelled hand-off is dropped; the listener goes on.
    }
  }
}
