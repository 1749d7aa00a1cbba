// The wire protocol of p2p-rendezvous and of the chat client as the relay load program speaks
// it: the login frame, the frames the server sends (payload kept, for the sets), the sets' user
// lines, and the datagrams one client sends another. Nothing here knows the server's insides.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The login frame: command 0, the user id in the header, the local address text as payload.
std::string LoginFrame(const std::string& id, const std::string& local_ip);

// Splits the byte stream of one server connection into frames (command, payload).
class TFrameReader {
 public:
  using TOnFrame = std::function<void(std::uint8_t cmd, std::string_view payload)>;
  explicit TFrameReader(TOnFrame on_frame) : on_frame_(std::move(on_frame)) {}
  // False when a frame announces a length the load program does not accept.
  bool Feed(const char* p, std::size_t n);
  void Reset() { buf_.clear(); }

 private:
  TOnFrame on_frame_;
  std::string buf_;
};

struct TListed {
  std::string id;
  sockaddr_in at{};
};
// The users of a command-17 payload ("id\r\nhost\r\nport\r\n" each); malformed entries skipped.
std::vector<TListed> ParseSet(std::string_view payload);

// What one client sends another.
std::string PunchText(const std::string& own_id);
// To one user: "<id> Send Message : <text>".
std::string ChatText(const std::string& own_id, std::string_view text);

struct TDatagram {
  enum EKind { Keepalive, Punch, Chat, Other } kind = Other;
  std::string_view sender;  // Punch and Chat
  std::string_view text;    // Chat: what follows the marker
};
// The views point into data.
TDatagram Classify(std::string_view data);

// A chat text carrying a sequence number and a send time (ns of the steady clock); whatever
// follows it (padding) is ignored by ParseStamp.
std::string StampedText(std::uint64_t seq, std::int64_t sent_ns);
struct TStamp {
  std::uint64_t seq = 0;
  std::int64_t sent_ns = 0;
};
std::optional<TStamp> ParseStamp(std::string_view text);
