/*
 * Buffers one TCP connection in both directions without blocking. Receive passes what has arrived
 * to in_; Send queues bytes in out_ and has Flush write as much as the kernel takes, the rest
 * waiting for a later Flush. out_sent_ marks how much of out_ has gone. A failed call leaves its
 * errno in error_ for Error to put into words.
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
    return EIo::Ok;
  }
  if (n == 0) return EIo::Closed;
  // Nothing to read yet is no failure, so Ok does not promise that in_ has grown.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return EIo::Ok;
  error_ = errno;
  return EIo::Failed;
}

TConnection::EIo TConnection::Send(std::string_view bytes) {
  out_.append(bytes);
  return Flush();
}

TConnection::EIo TConnection::Flush() {
  while (out_sent_ < out_.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into EPIPE; the default SIGPIPE would end the
    // process.
    const ssize_t n = ::send(fd_.Get(), out_.data() + out_sent_, out_.size() - out_sent_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      error_ = errno;
      return EIo::Failed;
    }
    out_sent_ += static_cast<std::size_t>(n);
  }
  // Drop what was sent once the buffer is empty or mostly sent, so it never grows with history.
  if (out_sent_ == out_.size() || out_sent_ > out_.size() / 2) {
    // Waiting until over half is sent keeps the move cheap: with 600 of 1000 bytes sent, 400 are
    // moved.
    out_.erase(0, out_sent_);
    out_sent_ = 0;
  }
  return EIo::Ok;
}

std::size_t TConnection::Unsent() const {
  int in_kernel = 0;
  // SIOCOUTQ counts the bytes the peer has not acknowledged yet. If the query fails, the count
  // falls back to our own queue.
  if (::ioctl(fd_.Get(), SIOCOUTQ, &in_kernel) != 0) in_kernel = 0;
  return out_.size() - out_sent_ + static_cast<std::size_t>(in_kernel);
}

std::string TConnection::Error() const {
  return ErrnoText(error_);
}
