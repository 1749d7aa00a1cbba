// Moves the calling thread into a named network namespace and back.
//
// Sockets belong to the namespace their creating thread was in, and threads start in the
// namespace of the thread that creates them; other threads of the process are not affected.
#pragma once

#include <string>

#include "Fd.h"

class TNetnsScope {
 public:
  // Enters /var/run/netns/<name>; throws std::runtime_error when that fails.
  explicit TNetnsScope(const std::string& name);
  // Returns to the namespace the thread was in; aborts if it cannot, as every later test
  // would otherwise run in the wrong network.
  ~TNetnsScope();
  TNetnsScope(const TNetnsScope&) = delete;
  TNetnsScope& operator=(const TNetnsScope&) = delete;

 private:
  TFd home_;
};

// True when the calling thread is in the named namespace.
bool ThreadInNetns(const std::string& name);
