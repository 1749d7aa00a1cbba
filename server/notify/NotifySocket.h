// The service manager's notification socket (systemd's sd_notify protocol, written out here so
// that the server needs no library for it): each state is one datagram of "NAME=value" lines,
// sent to the AF_UNIX datagram socket named by $NOTIFY_SOCKET, a path or, when it starts with
// '@', an abstract name.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

#include "Fd.h"

class TNotifySocket {
 public:
  // Nothing when the name is empty or cannot be an AF_UNIX address (too long, or another
  // kind of address).
  static std::optional<TNotifySocket> Open(std::string_view name);

  // False when the datagram did not go out (the manager went away, or its queue is full): a
  // lost state is sent again with the next one.
  bool Send(std::string_view state) const;

 private:
  TNotifySocket(TFd fd, const sockaddr_un& address, socklen_t length)
      : fd_(std::move(fd)), address_(address), length_(length) {}

  TFd fd_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};
