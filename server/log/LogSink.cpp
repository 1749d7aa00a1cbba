#include "LogSink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

TLogSink::TLogSink(int fd, EMode mode, TFd owned, std::size_t capacity)
    : fd_(fd), mode_(mode), owned_(std::move(owned)), capacity_(capacity) {}

void TLogSink::Add(std::string_view stamp, std::string_view text, bool write_now) {
  std::string notice;
  if (dropped_ > 0)
    notice = std::string(stamp) + " " + std::to_string(dropped_) +
             " log line(s) dropped: the log output did not keep up\n";
  const std::size_t line = stamp.size() + 1 + text.size() + 1;
  if (broken_ || buf_.size() - sent_ + notice.size() + line > capacity_) {
    ++dropped_;
    ++dropped_total_;
    return;
  }
  buf_ += notice;
  dropped_ = 0;
  buf_.append(stamp).append(1, ' ').append(text).append(1, '\n');
  if (write_now || buf_.size() - sent_ >= capacity_ / 4) Drain();
}

void TLogSink::Drain() {
  while (Pending() && WriteSome()) {
  }
  // Drop what was written once the buffer is empty or mostly written, so it never grows.
  if (sent_ == buf_.size() || sent_ > buf_.size() / 2) {
    buf_.erase(0, sent_);
    sent_ = 0;
  }
}

bool TLogSink::WriteSome() {
  const char* data = buf_.data() + sent_;
  std::size_t size = buf_.size() - sent_;
  ssize_t n = 0;
  switch (mode_) {
    case EMode::Write:
      n = ::write(fd_, data, size);
      break;
    case EMode::Socket:
      n = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case EMode::Poll: {
      // A pipe takes a write of up to PIPE_BUF bytes without blocking whenever poll() says it
      // is writable (one free buffer page); a larger one could wait for the reader.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // fall through to the error
        return false;
      }
      n = ::write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
      break;
    }
  }
  if (n > 0) {
    sent_ += static_cast<std::size_t>(n);
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
  // The reader is gone or the descriptor is unusable: nowhere left to report anything.
  dropped_total_ += static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
  buf_.clear();
  sent_ = 0;
  broken_ = true;
  return false;
}

void TLogSink::Flush(std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  Drain();
  while (Pending()) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
    Drain();
  }
}

std::unique_ptr<TLogSink> OpenStandardErrorSink() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0)
    return std::make_unique<TLogSink>(STDERR_FILENO, TLogSink::EMode::Write);
  if (S_ISSOCK(st.st_mode))
    return std::make_unique<TLogSink>(STDERR_FILENO, TLogSink::EMode::Socket);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    TFd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own.Valid()) {
      const int fd = own.Get();
      return std::make_unique<TLogSink>(fd, TLogSink::EMode::Write, std::move(own));
    }
    return std::make_unique<TLogSink>(STDERR_FILENO, TLogSink::EMode::Poll);
  }
  // A regular file (or block device) is written at disk speed and never waits for a reader.
  return std::make_unique<TLogSink>(STDERR_FILENO, TLogSink::EMode::Write);
}
