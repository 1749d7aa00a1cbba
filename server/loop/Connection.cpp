/*
 * Wraps one client socket: Receive appends what has arrived to the input buffer, while the sending
 * methods queue their bytes and then flush what the socket takes. A failed call keeps its errno
 * for Error. The unsent amount is the queue plus what the kernel still holds, and the limit check
 * estimates it to save system calls.
 */
#include "Connection.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "Log.h"
#include "Wire.h"

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;

}  // namespace

TConnection::TConnection(TFd fd, const sockaddr_in& peer) : fd_(std::move(fd)), peer_(peer) {}

std::string TConnection::PeerText() const {
  return EndpointText(peer_.sin_addr.s_addr, ntohs(peer_.sin_port));
}

TConnection::EIo TConnection::Receive() {
  char buf[kReceiveChunk];
  const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    in_.Append(buf, static_cast<std::size_t>(n));
    received_ += static_cast<std::size_t>(n);
    return EIo::Ok;
  }
  if (n == 0) return EIo::Closed;
  // Nothing to read yet, or an interrupted call, is no failure: the connection stays usable and
  // the input unchanged.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return EIo::Ok;
  error_ = errno;
  return EIo::Failed;
}

TConnection::EIo TConnection::Send(std::string_view bytes) {
  out_.PushFrame(std::string(bytes));
  return Flush();
}

TConnection::EIo TConnection::SendSet(TFrameBytes set) {
  out_.PushSet(std::move(set));
  return Flush();
}

TConnection::EIo TConnection::SendKeys(TFrameBytes keys) {
  out_.PushKeys(std::move(keys));
  return Flush();
}

TConnection::EIo TConnection::Flush() {
  const std::size_t before = out_.Pending();
  error_ = out_.WriteTo(fd_.Get());
  // Pending counts a shared set in full, so the difference is what went to the kernel (a set
  // replaced before it started only makes it smaller).
  const std::size_t after = out_.Pending();
  if (before > after) written_since_asked_ += before - after;
  return error_ == 0 ? EIo::Ok : EIo::Failed;
}

// Without new writes the kernel's share can only shrink, so its last known size plus the bytes
// written since is an upper bound. Only when that bound exceeds the limit is the kernel asked
// again. With limit 1000, 300 queued, 200 at the last query and 400 written since, the bound is
// 900 and no call is made.
bool TConnection::UnsentAbove(std::size_t limit) {
  if (out_.Pending() + kernel_when_asked_ + written_since_asked_ <= limit) return false;
  int in_kernel = 0;
  // If the query fails, only the queued bytes count.
  if (::ioctl(fd_.Get(), SIOCOUTQ, &in_kernel) != 0) in_kernel = 0;
  kernel_when_asked_ = static_cast<std::size_t>(in_kernel);
  written_since_asked_ = 0;
  return out_.Pending() + kernel_when_asked_ > limit;
}

std::size_t TConnection::Unsent() const {
  int in_kernel = 0;
  if (::ioctl(fd_.Get(), SIOCOUTQ, &in_kernel) != 0) in_kernel = 0;
  return out_.Pending() + static_cast<std::size_t>(in_kernel);
}

std::string TConnection::Error() const {
  return ErrnoText(error_);
}
