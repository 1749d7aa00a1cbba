// A service manager's notification socket in a temporary directory, for tests: receives what
// the server sends there.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "Fd.h"

class TNotifyListener {
 public:
  TNotifyListener() {
    char dir[] = "/tmp/p2p-notify-XXXXXX";
    if (::mkdtemp(dir)) dir_ = dir;
    path_ = dir_ + "/notify";
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    fd_ = TFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  ~TNotifyListener() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  TNotifyListener(const TNotifyListener&) = delete;
  TNotifyListener& operator=(const TNotifyListener&) = delete;

  const std::string& Path() const { return path_; }
  // The next message, or nothing when none came within timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) const {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Reads messages until one contains `text`; that one, or nothing on time-out.
  std::optional<std::string> NextWith(const std::string& text,
                                      std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      const auto m = Next(left);
      if (!m) return std::nullopt;
      if (m->find(text) != std::string::npos) return m;
    }
    return std::nullopt;
  }

 private:
  std::string dir_;
  std::string path_;
  TFd fd_;
};
