#include "OutputQueue.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace {

// One system call writes the partly written frame and what follows it; the queue rarely holds
// more than three entries.
constexpr std::size_t kMaxIov = 8;

}  // namespace

void TOutputQueue::PushFrame(std::string bytes) {
  entries_.push_back({std::make_shared<const std::string>(std::move(bytes)), EKind::Frame});
}

void TOutputQueue::PushSet(TFrameBytes set) {
  // The one set that has not started, if any: never the front once it is partly written.
  const auto first_unstarted = entries_.begin() + (Started() ? 1 : 0);
  const auto old = std::find_if(first_unstarted, entries_.end(),
                                [](const TEntry& e) { return e.kind == EKind::Set; });
  if (old != entries_.end()) {
    // Its keys frame, right behind it, goes with it.
    const auto next = std::next(old);
    entries_.erase(old,
                   next != entries_.end() && next->kind == EKind::Keys ? std::next(next) : next);
  }
  entries_.push_back({std::move(set), EKind::Set});
}

void TOutputQueue::PushKeys(TFrameBytes keys) {
  // Keys not started right at the end belong to the same set: the newer ones take their place.
  const bool back_started = entries_.size() == 1 && Started();
  if (!entries_.empty() && entries_.back().kind == EKind::Keys && !back_started) {
    entries_.back().bytes = std::move(keys);
    return;
  }
  entries_.push_back({std::move(keys), EKind::Keys});
}

int TOutputQueue::WriteTo(int fd) {
  while (!entries_.empty()) {
    iovec iov[kMaxIov];
    std::size_t count = 0;
    for (const TEntry& e : entries_) {
      if (count == kMaxIov) break;
      const std::size_t skip = count == 0 ? written_ : 0;
      iov[count].iov_base = const_cast<char*>(e.bytes->data() + skip);
      iov[count].iov_len = e.bytes->size() - skip;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return errno;
    }
    Consume(static_cast<std::size_t>(n));
  }
  return 0;
}

void TOutputQueue::Consume(std::size_t n) {
  std::size_t done = 0;
  while (done < entries_.size() && n >= entries_[done].bytes->size() - written_) {
    n -= entries_[done].bytes->size() - written_;
    written_ = 0;
    ++done;
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(done));
  written_ += n;
}

std::size_t TOutputQueue::Pending() const {
  std::size_t total = 0;
  for (const TEntry& e : entries_) total += e.bytes->size();
  return total - written_;
}
