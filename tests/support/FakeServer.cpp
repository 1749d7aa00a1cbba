/*
 * A blocking TCP server for one client at a time. The constructor listens, Accept puts the
 * connection in client_, and reading, writing and ending work on that descriptor, so a test must
 * call Accept first. Accept, Read and WaitEnd wait in poll with a time-out, while Write may block.
 * Frame builds the bytes to write with EncodeHeader.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "HostResolve.h"
#include "uP2PCommon.h"

namespace {

// End of stream and socket errors also count as readable; the recv that follows tells them apart.
bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

TFakeServer::TFakeServer(int port, const char* address) : listener_(OpenSocket(SOCK_STREAM)) {
  // Allows a fixed port to be bound again while connections of an earlier listener are still in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(listener_.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_.Get(), 4) != 0)
    throw std::runtime_error("fake server cannot listen");
  // For port 0 the kernel has picked the number, which getsockname reports.
  socklen_t len = sizeof a;
  ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

bool TFakeServer::Accept(std::chrono::milliseconds timeout) {
  if (!WaitReadable(listener_.Get(), timeout)) return false;
  sockaddr_in from{};
  socklen_t len = sizeof from;
  client_ = TFd(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
  client_address_ = client_.Valid() ? FormatIPv4(from.sin_addr) : std::string();
  return client_.Valid();
}

std::string TFakeServer::Read(std::size_t n, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  // The time-out starts anew for each piece, so a slow sender can make the whole read take longer.
  while (out.size() < n && WaitReadable(client_.Get(), timeout)) {
    // Never asks for more than is missing, so bytes of a following message stay in the socket for
    // the next Read.
    const ssize_t got = ::recv(client_.Get(), buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

bool TFakeServer::WaitEnd(std::chrono::milliseconds timeout) {
  char c;
  // A waiting byte gives 1 and a reset gives -1, so both return false; such a byte is consumed.
  return WaitReadable(client_.Get(), timeout) && ::recv(client_.Get(), &c, 1, 0) == 0;
}

void TFakeServer::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(client_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("fake server cannot write");
    done += static_cast<std::size_t>(n);
  }
}

void TFakeServer::ResetClient() {
  // Lingering for zero seconds makes the close send a reset.
  const linger l{1, 0};
  ::setsockopt(client_.Get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  client_.Reset();
}

// data_size is not checked against the payload, so a test can announce -7 bytes and send none.
std::string Frame(std::uint8_t cmd, std::int32_t data_size, const std::string& payload) {
  TPacketHeader h;
  h.Cmd = cmd;
  h.DataSize = data_size;
  const TRawHeader raw = EncodeHeader(h);
  return std::string(raw.begin(), raw.end()) + payload;
}
