#include "NotifySocket.h"

#include <cstddef>
#include <cstring>

std::optional<TNotifySocket> TNotifySocket::Open(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name.front() == '@';
  if (name.empty() || (name.front() != '/' && !abstract)) return std::nullopt;
  // A path needs its terminating NUL inside sun_path; an abstract name does not.
  if (name.size() + (abstract ? 0 : 1) > sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  TFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) return std::nullopt;
  return TNotifySocket(std::move(fd), address, length);
}

bool TNotifySocket::Send(std::string_view state) const {
  // Non-blocking: a manager that does not read must not stop the loop.
  return ::sendto(fd_.Get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&address_),
                  length_) == static_cast<ssize_t>(state.size());
}
