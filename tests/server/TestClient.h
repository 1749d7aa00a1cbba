// Clients of the server under test, on loopback: a TCP connection that reads the server's
// frames, and UDP sockets for registrations. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fd.h"

inline constexpr std::chrono::milliseconds kWait = std::chrono::seconds(5);

struct TServerFrame {
  std::uint8_t cmd = 0;
  std::int32_t size = 0;
  std::string payload;
};

class TTestClient {
 public:
  // Connects to 127.0.0.1:port, from the loopback address source when given. rcvbuf > 0 sets
  // SO_RCVBUF before the connect.
  explicit TTestClient(int port, int rcvbuf = 0, const char* source = nullptr);

  void Send(const std::string& bytes);
  // Sends the login frame for id with a local address text.
  void Login(const std::string& id);
  // The next frame; nothing on time-out or at the end of the stream.
  std::optional<TServerFrame> Next(std::chrono::milliseconds timeout = kWait);
  // The payload of the next set (command 17); frames of other commands are skipped.
  std::optional<std::string> NextSet(std::chrono::milliseconds timeout = kWait);
  // True when the server ends the stream (close or reset) within the time-out and sent nothing
  // before.
  bool EndsWithoutData(std::chrono::milliseconds timeout = kWait);
  // The reason of a login refusal, when the server sends one and then ends the stream, with
  // nothing else, within the time-out.
  std::optional<std::string> EndsWithRefusal(std::chrono::milliseconds timeout = kWait);
  // True when nothing arrives and the stream stays open for the whole time-out.
  bool StaysOpen(std::chrono::milliseconds timeout);
  // True when the stream ends within the time-out; whatever comes first is dropped.
  bool DiscardUntilEnd(std::chrono::milliseconds timeout = kWait);
  // Reads and drops whatever has arrived, without waiting, with any frame read in part; false
  // once the stream has ended.
  bool Drain();
  // The server closed or reset the stream.
  bool Ended() const { return ended_; }

 private:
  // Reads until the buffer holds n bytes; false on time-out or end of stream.
  bool Fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  TFd fd_;
  std::string buf_;
  bool ended_ = false;
};

// A UDP socket bound to a loopback address at port (0: a free port); it sends only to
// 127.0.0.1. Bound() is false when the bind failed.
class TUdpSocket {
 public:
  explicit TUdpSocket(const char* address = "127.0.0.1", int port = 0);
  bool Bound() const { return port_ != 0; }
  int Port() const { return port_; }
  void SendTo(int port, const std::string& data);

  struct TDatagram {
    std::string data;
    int from_port = 0;  // the source's port (its address is loopback)
  };
  // The next datagram; nothing on time-out.
  std::optional<TDatagram> Receive(std::chrono::milliseconds timeout = kWait);

 private:
  TFd fd_;
  int port_ = 0;
};

// A frame as a client writes it; DataSize as given, whatever the payload's length.
std::string ClientFrame(std::uint8_t cmd, const std::string& id, std::int32_t data_size,
                        const std::string& payload = {});
std::string LoginFrame(const std::string& id);
std::string Registration(const std::string& id);
// The set the server must send for these users at 127.0.0.1, in this order.
std::string SetOf(const std::vector<std::pair<std::string, int>>& users);
