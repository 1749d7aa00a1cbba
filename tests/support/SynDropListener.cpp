/*
 * Provides a loopback port on which new connection attempts hang. The constructor listens with the
 * smallest backlog and connects fillers without accepting them until a handshake no longer
 * completes. OpenSocketCount separately counts this process's open sockets.
 */
#include "SynDropListener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "Loopback.h"

namespace {

// Starts a connect; true when the handshake completes within the wait.
bool Completes(const TFd& fd, int port) {
  ::fcntl(fd.Get(), F_SETFL, O_NONBLOCK);
  const sockaddr_in to = Loopback(port);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
  if (errno != EINPROGRESS) throw std::runtime_error("filler connect failed");
  pollfd p{fd.Get(), POLLOUT, 0};
  // On loopback a handshake normally completes at once, so 300 ms of silence is taken as a dropped
  // SYN.
  if (::poll(&p, 1, 300) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
  // A failed connect also makes the socket writable; only SO_ERROR tells it from a completed one.
  return err == 0;
}

}  // namespace

TSynDropListener::TSynDropListener() : listener_(OpenSocket(SOCK_STREAM)) {
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  // Linux lets one connection more than the backlog wait, so even 0 needs a filler.
  if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener_.Get(), 0) != 0 ||
      ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(sa.sin_port);
  // Fill the queue until a handshake no longer completes: from then on SYNs are dropped.
  for (int i = 0; i < 8; ++i) {
    TFd fd = OpenSocket(SOCK_STREAM);
    if (!Completes(fd, port_)) return;  // the probe that hung is closed here
    fillers_.push_back(std::move(fd));
  }
  throw std::runtime_error("the accept queue did not fill");
}

int OpenSocketCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  while (const dirent* e = ::readdir(dir)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the length is passed on. A socket's link reads like
    // "socket:[12345]"; "." and ".." are no links, fail with -1 and are passed over.
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0) ++count;
  }
  ::closedir(dir);
  return count;
}
