// The lab client's UI thread between commands: it runs the hand-offs of the reader and the UDP
// listener, unless the lab holds it, as a busy UI thread would be. While held it reports how
// many hand-offs wait ("QUEUED| n" on each change), so that the lab can order events across
// clients: a datagram that arrives while held is run after everything queued before it.
#pragma once

#include <chrono>
#include <cstddef>

#include "ConsoleWindow.h"
#include "UiQueue.h"

class TLabLoop {
 public:
  TLabLoop(TUiQueue& queue, TConsoleWindow& window) : queue_(queue), window_(window) {}

  bool Running() const { return running_; }
  bool Held() const { return held_; }
  void Quit() { running_ = false; }
  // "HOLD| on": from now on hand-offs wait.
  void Hold();
  // Runs what waits now and stays held: "HOLD| step".
  void Step();
  // "HOLD| off": hand-offs run again, those that waited first.
  void Release();
  // Runs the queue for up to the timeout, or while held reports a change of its length.
  void Serve(std::chrono::milliseconds timeout);

 private:
  TUiQueue& queue_;
  TConsoleWindow& window_;
  bool running_ = true;
  bool held_ = false;
  std::size_t reported_ = 0;
};
