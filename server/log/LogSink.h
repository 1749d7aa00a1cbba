// The log's way out: a bounded buffer in front of a descriptor that is never waited on, so a
// log reader that stalls (a pipe nobody reads, a paused terminal) cannot stall the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Fd.h"

// Holds about 2,500 typical lines: a burst of real events (many users logging in at once) rides
// out a slow reader, and the memory stays small whatever floods the log.
inline constexpr std::size_t kLogBufferBytes = 256 * 1024;

class TLogSink {
 public:
  enum class EMode {
    Write,   // write(): the descriptor does not block (O_NONBLOCK of its own, or a file)
    Socket,  // send() with MSG_DONTWAIT: non-blocking per call, the descriptor unchanged
    Poll,    // write() at most PIPE_BUF bytes, only after poll() said it fits: for a shared
             // pipe that could not be given a non-blocking description of its own
  };
  // Writes to fd, which it owns when owned is valid (then fd == owned.Get()).
  TLogSink(int fd, EMode mode, TFd owned = TFd(), std::size_t capacity = kLogBufferBytes);
  TLogSink(const TLogSink&) = delete;
  TLogSink& operator=(const TLogSink&) = delete;

  // Queues stamp + ' ' + text + '\n' and, when write_now or a quarter of the buffer waits,
  // writes what the descriptor takes now. A line that does not fit is dropped whole and
  // counted; the count is reported (with stamp) before the next line that fits.
  void Add(std::string_view stamp, std::string_view text, bool write_now = true);
  // Writes as much as the descriptor takes now.
  void Drain();
  bool Pending() const { return sent_ < buf_.size(); }
  // Waits up to limit for the descriptor to take the rest (at exit).
  void Flush(std::chrono::milliseconds limit);
  std::uint64_t DroppedTotal() const { return dropped_total_; }

 private:
  // False when nothing more can be written now.
  bool WriteSome();

  int fd_;
  EMode mode_;
  TFd owned_;
  std::size_t capacity_;
  std::string buf_;
  std::size_t sent_ = 0;
  std::uint64_t dropped_ = 0;  // not reported yet
  std::uint64_t dropped_total_ = 0;
  bool broken_ = false;  // the descriptor failed: nothing more is written
};

// A sink for standard error that never blocks and leaves the open file description of fd 2
// (which a parent shell may share) as it is: a file is written as is, a socket with
// MSG_DONTWAIT, a pipe or terminal through a description of its own opened by its
// /proc/self/fd name with O_NONBLOCK, falling back to poll-then-write when that cannot be opened.
std::unique_ptr<TLogSink> OpenStandardErrorSink();
