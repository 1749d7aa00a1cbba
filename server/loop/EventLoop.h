// The server's one event loop: the one place where descriptors are waited on. Each part of the
// server registers its descriptors and its timers with handlers of its own, so the loop knows
// no part by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "Fd.h"

class TEventLoop {
 public:
  using TClock = std::chrono::steady_clock;
  using THandler = std::function<void(std::uint32_t events)>;
  // When the part wants to run next (nothing: no timer of its own now), and what runs then.
  using TNextDue = std::function<std::optional<TClock::time_point>()>;
  using TDue = std::function<void(TClock::time_point now)>;

  TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Watches fd for events (EPOLLIN, EPOLLOUT...) and calls handler with what is ready. Throws
  // the socket error when the descriptor cannot be watched. A descriptor removed during a turn
  // gets no more events of that turn, even if its number is reused at once.
  void Add(int fd, std::uint32_t events, THandler handler);
  // False when the change could not be made.
  bool Modify(int fd, std::uint32_t events);
  // Call before the descriptor is closed.
  void Remove(int fd);

  // A timer: next_due is asked before each wait; due runs after a turn's events once that
  // time has come. Timers run in the order they were added.
  void AddTimer(TNextDue next_due, TDue due);
  // Runs after every turn's events and timers, in the order added.
  void AddTurnEnd(std::function<void()> work);

  // Runs until Stop(); returns false when waiting failed.
  bool Run();
  // From a handler or timer: Run() returns after this turn.
  void Stop() { stopping_ = true; }

 private:
  struct TWatch {
    int fd = -1;
    std::uint32_t generation = 0;
    THandler handler;
  };
  struct TTimer {
    TNextDue next_due;
    TDue due;
  };
  int WaitTimeoutMs() const;

  TFd epoll_;
  bool stopping_ = false;
  // Slots by index; an epoll tag is the slot and its generation, so an event for a slot freed
  // and reused within the turn is recognised as stale.
  std::vector<TWatch> watches_;
  std::vector<std::uint32_t> free_slots_;
  std::vector<std::int32_t> slot_of_fd_;  // by descriptor number; -1 when not watched
  std::vector<TTimer> timers_;
  std::vector<std::function<void()>> turn_end_;
};
