/*
 * Plays the client's side of the protocol over loopback for the tests. Stream bytes gather in buf_
 * through Fill; the frame reads take whole frames off its front, and the checks on how the stream
 * ends look at what is left there. Once ended_ is set it stays set, so later calls read no more
 * from the socket but can still use buffered bytes. The free functions build the bytes a client
 * writes and the set text that tests compare with.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "OwnFrames.h"
#include "uP2PCommon.h"

namespace {

sockaddr_in Loopback(int port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

}  // namespace

TTestClient::TTestClient(int port, int rcvbuf, const char* source) : fd_(OpenSocket(SOCK_STREAM)) {
  // TCP fixes its window scale during the handshake, so a size set after the connect could not
  // fully shape the advertised window.
  if (rcvbuf > 0) ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (source) {
    const sockaddr_in from = Loopback(0, source);
    if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      throw std::runtime_error(std::string("test client cannot bind ") + source);
  }
  const sockaddr_in a = Loopback(port);
  if (::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("test client cannot connect");
}

void TTestClient::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // stream into an error, and so an exception, instead of a SIGPIPE that would kill the test
    // program.
    const ssize_t n = ::send(fd_.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("test client cannot send");
    done += static_cast<std::size_t>(n);
  }
}

void TTestClient::Login(const std::string& id) {
  Send(LoginFrame(id));
}

// n counts the whole buffer, not new bytes: with n bytes already held it succeeds without reading,
// even past the deadline or after the end.
bool TTestClient::Fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (buf_.size() < n && !ended_) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd p{fd_.Get(), POLLIN, 0};
    // A negative time-out would make poll wait for ever, so a passed deadline is caught first.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::recv(fd_.Get(), chunk, sizeof chunk, 0);
    if (got <= 0) {
      ended_ = true;  // orderly close or reset
      break;
    }
    buf_.append(chunk, static_cast<std::size_t>(got));
  }
  return buf_.size() >= n;
}

// Bytes leave the buffer only as a whole frame. If 4 of 9 payload bytes came before the time-out,
// the header and those 4 stay, and the next call waits for the other 5.
std::optional<TServerFrame> TTestClient::Next(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!Fill(kHeaderSize, deadline)) return std::nullopt;
  TRawHeader raw{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(buf_.data()), kHeaderSize, raw.begin());
  const TPacketHeader h = DecodeHeader(raw);
  // Checked before the cast, which would turn a negative size into a huge one.
  if (h.DataSize < 0) throw std::runtime_error("server sent a negative DataSize");
  const std::size_t total = kHeaderSize + static_cast<std::size_t>(h.DataSize);
  if (!Fill(total, deadline)) return std::nullopt;
  TServerFrame f{h.Cmd, h.DataSize, buf_.substr(kHeaderSize, total - kHeaderSize)};
  buf_.erase(0, total);
  return f;
}

std::optional<std::string> TTestClient::NextSet(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Skipped frames use up the same time-out instead of starting a new one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto f = Next(left);
    if (!f) return std::nullopt;
    if (f->cmd == CMD_CONN_INFO_SET) return std::move(f->payload);
  }
}

bool TTestClient::EndsWithoutData(std::chrono::milliseconds timeout) {
  // The result is not needed: ended_ and buf_ tell an end from data or a time-out. Bytes left from
  // an earlier read count as data.
  Fill(1, std::chrono::steady_clock::now() + timeout);
  return ended_ && buf_.empty();
}

std::optional<std::string> TTestClient::EndsWithRefusal(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto f = Next(timeout);
  if (!f || f->cmd != CMD_LOGIN_REFUSED) return std::nullopt;
  Fill(1, deadline);
  if (!ended_ || !buf_.empty()) return std::nullopt;
  return f->payload;
}

bool TTestClient::StaysOpen(std::chrono::milliseconds timeout) {
  Fill(1, std::chrono::steady_clock::now() + timeout);
  return !ended_ && buf_.empty();
}

bool TTestClient::DiscardUntilEnd(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    buf_.clear();
    // Fill also returns false when the stream ends, so ended_ separates that from a time-out.
    if (!Fill(1, deadline) && !ended_) return false;
  }
  return true;
}

// Frame boundaries are lost here: a later Next may start in the middle of a frame.
bool TTestClient::Drain() {
  buf_.clear();
  char chunk[65536];
  while (!ended_) {
    const ssize_t got = ::recv(fd_.Get(), chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    ended_ = true;
  }
  return !ended_;
}

TUdpSocket::TUdpSocket(const char* address, int port) : fd_(OpenSocket(SOCK_DGRAM)) {
  sockaddr_in a = Loopback(port, address);
  // On failure port_ stays 0, which is what Bound() tests.
  if (::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
  socklen_t len = sizeof a;
  ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

void TUdpSocket::SendTo(int port, const std::string& data) {
  const sockaddr_in a = Loopback(port);
  if (::sendto(fd_.Get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a),
               sizeof a) != static_cast<ssize_t>(data.size()))
    throw std::runtime_error("test datagram not sent");
}

std::optional<TUdpSocket::TDatagram> TUdpSocket::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_.Get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  std::string buf(65536, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
  // Zero is a valid, empty datagram; only a negative result is a failure.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return TDatagram{std::move(buf), ntohs(from.sin_port)};
}

std::string ClientFrame(std::uint8_t cmd, const std::string& id, std::int32_t data_size,
                        const std::string& payload) {
  TPacketHeader h;
  h.Cmd = cmd;
  h.SetUserID(id);
  h.DataSize = data_size;
  const TRawHeader raw = EncodeHeader(h);
  return std::string(raw.begin(), raw.end()) + payload;
}

std::string LoginFrame(const std::string& id) {
  const std::string local = "127.0.0.1";
  return ClientFrame(CMD_LOGIN, id, static_cast<std::int32_t>(local.size()), local);
}

std::string Registration(const std::string& id) {
  return "$20," + id;
}

std::string SetOf(const std::vector<std::pair<std::string, int>>& users) {
  std::string out;
  for (const auto& [id, port] : users)
    out += id + "\r\n127.0.0.1\r\n" + std::to_string(port) + "\r\n";
  return out;
}
