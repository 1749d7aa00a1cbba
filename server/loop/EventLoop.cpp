/*
 * Waits on one epoll descriptor and hands each ready event to the handler registered for it. A
 * descriptor's number leads through slot_of_fd_ to its slot in watches_, while an event comes back
 * with that slot and its generation in its tag. Add and Remove keep these tables in step with the
 * epoll set. Run repeats one turn: wait for an event or the earliest timer, run the handlers, then
 * the timers that are due, then the turn-end work.
 */
#include "EventLoop.h"

#include <sys/epoll.h>

#include <cerrno>

#include "Log.h"
#include "SocketError.h"

namespace {

// Per turn, so that a flood on one descriptor cannot starve the others.
constexpr int kMaxEvents = 64;

// Slot 3 at generation 2 gives 0x0000000200000003; Run takes the halves apart again.
std::uint64_t Tag(std::uint32_t slot, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | slot;
}

}  // namespace

TEventLoop::TEventLoop() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_.Valid()) ThrowLastSocketError();
}

void TEventLoop::Add(int fd, std::uint32_t events, THandler handler) {
  std::uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<std::uint32_t>(watches_.size());
    watches_.emplace_back();
  }
  TWatch& w = watches_[slot];
  w.fd = fd;
  ++w.generation;
  w.handler = std::move(handler);
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Tag(slot, w.generation);
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Saved because the clean-up below may change errno before it is reported.
    const int err = errno;
    w.fd = -1;
    w.handler = nullptr;
    free_slots_.push_back(slot);
    errno = err;
    ThrowLastSocketError();
  }
  // New entries start at -1: with 5 entries, descriptor 9 grows the table to 10 and leaves 5 to 8
  // unwatched.
  if (static_cast<std::size_t>(fd) >= slot_of_fd_.size()) slot_of_fd_.resize(fd + 1, -1);
  slot_of_fd_[fd] = static_cast<std::int32_t>(slot);
}

bool TEventLoop::Modify(int fd, std::uint32_t events) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= slot_of_fd_.size() || slot_of_fd_[fd] < 0)
    return false;
  const auto slot = static_cast<std::uint32_t>(slot_of_fd_[fd]);
  epoll_event ev{};
  ev.events = events;
  // EPOLL_CTL_MOD replaces the tag as well as the events, so the current one is given again.
  ev.data.u64 = Tag(slot, watches_[slot].generation);
  return ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev) == 0;
}

void TEventLoop::Remove(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= slot_of_fd_.size() || slot_of_fd_[fd] < 0) return;
  const auto slot = static_cast<std::uint32_t>(slot_of_fd_[fd]);
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  slot_of_fd_[fd] = -1;
  TWatch& w = watches_[slot];
  w.fd = -1;
  ++w.generation;  // events of this turn for the old descriptor are stale now
  // Not destroyed here: the handler may be the one running.
  free_slots_.push_back(slot);
}

void TEventLoop::AddTimer(TNextDue next_due, TDue due) {
  timers_.push_back(TTimer{std::move(next_due), std::move(due)});
}

void TEventLoop::AddTurnEnd(std::function<void()> work) {
  turn_end_.push_back(std::move(work));
}

int TEventLoop::WaitTimeoutMs() const {
  std::optional<TClock::time_point> next;
  for (const TTimer& t : timers_)
    if (const auto due = t.next_due(); due && (!next || *due < *next)) next = due;
  if (!next) return -1;
  // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the timer is due.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - TClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool TEventLoop::Run() {
  epoll_event events[kMaxEvents];
  while (!stopping_) {
    const int n = ::epoll_wait(epoll_.Get(), events, kMaxEvents, WaitTimeoutMs());
    if (n < 0) {
      // Starts over with a newly computed timeout; timers and turn-end work wait for a turn that
      // completes.
      if (errno == EINTR) continue;
      LogEvent("epoll_wait failed: " + ErrnoText(errno));
      return false;
    }
    for (int i = 0; i < n; ++i) {
      const auto slot = static_cast<std::uint32_t>(events[i].data.u64);
      const auto generation = static_cast<std::uint32_t>(events[i].data.u64 >> 32);
      if (slot >= watches_.size() || watches_[slot].generation != generation) continue;
      // A copy: the handler may remove its own descriptor, and a new one may take the slot.
      const THandler handler = watches_[slot].handler;
      handler(events[i].events);
    }
    // Taken after the handlers, so a timer that came due while they ran still runs in this turn.
    const auto now = TClock::now();
    for (const TTimer& t : timers_)
      if (const auto due = t.next_due(); due && *due <= now) t.due(now);
    for (const auto& work : turn_end_) work();
  }
  return true;
}
