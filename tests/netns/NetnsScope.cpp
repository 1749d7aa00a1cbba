/*
 * Switches the calling thread's network namespace with setns. The constructor keeps a descriptor
 * of the current namespace before entering the named one, and the destructor returns through it,
 * so a scope must be destroyed on the thread that made it.
 */
#include "NetnsScope.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Per thread, not /proc/self: that one names the main thread's namespace.
constexpr const char* kThreadNetns = "/proc/thread-self/ns/net";

std::string NetnsPath(const std::string& name) {
  return "/var/run/netns/" + name;
}

}  // namespace

TNetnsScope::TNetnsScope(const std::string& name)
    : home_(::open(kThreadNetns, O_RDONLY | O_CLOEXEC)) {
  if (!home_.Valid()) throw std::runtime_error("cannot open " + std::string(kThreadNetns));
  TFd target(::open(NetnsPath(name).c_str(), O_RDONLY | O_CLOEXEC));
  if (!target.Valid() || ::setns(target.Get(), CLONE_NEWNET) != 0)
    throw std::runtime_error("cannot enter network namespace " + name);
}

TNetnsScope::~TNetnsScope() {
  if (::setns(home_.Get(), CLONE_NEWNET) != 0) {
    std::perror("cannot return to the original network namespace");
    std::abort();
  }
}

bool ThreadInNetns(const std::string& name) {
  struct stat here {
  }, there{};
  // Device and inode number together identify a namespace, so equal pairs mean the same one; a
  // missing name gives false.
  return ::stat(kThreadNetns, &here) == 0 && ::stat(NetnsPath(name).c_str(), &there) == 0 &&
         here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}
