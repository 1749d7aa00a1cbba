/*
 * Builds and parses what the load program exchanges with the relay. On the stream side, LoginFrame
 * encodes a header with its payload, and Feed cuts received bytes back into frames; ParseSet turns
 * a user list into entries. For datagrams, StampedText goes inside ChatText on sending, and
 * Classify followed by ParseStamp recovers the sequence number and send time on arrival.
 */
#include "RelayWire.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "uP2PCommon.h"

namespace {

// A set of 100,000 users is about 3 MB; anything far above that is a broken stream.
constexpr std::size_t kMaxFramePayload = 16 * 1024 * 1024;

constexpr std::string_view kPunchSuffix = " : Noop Message";
constexpr std::string_view kChatMarker = " Send Message : ";
constexpr std::string_view kChatAllMarker = "Send Message : ";

}  // namespace

std::string LoginFrame(const std::string& id, const std::string& local_ip) {
  TPacketHeader h;
  h.Cmd = CMD_LOGIN;
  h.SetUserID(id);
  h.DataSize = static_cast<std::int32_t>(local_ip.size());
  const TRawHeader raw = EncodeHeader(h);
  return std::string(raw.begin(), raw.end()) + local_ip;
}

bool TFrameReader::Feed(const char* p, std::size_t n) {
  buf_.append(p, n);
  std::size_t at = 0;
  // A partial frame stays in buf_ for the next call. Consumed bytes are erased once, after the
  // loop, so the view passed to on_frame_ holds only during the callback.
  while (buf_.size() - at >= kHeaderSize) {
    TRawHeader raw;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(buf_.data() + at), kHeaderSize, raw.begin());
    const TPacketHeader h = DecodeHeader(raw);
    // Returning here skips the erase, so frames already handed over remain in buf_; the stream
    // must be given up, not fed again.
    if (h.DataSize < 0 || static_cast<std::size_t>(h.DataSize) > kMaxFramePayload) return false;
    const auto size = static_cast<std::size_t>(h.DataSize);
    if (buf_.size() - at - kHeaderSize < size) break;
    on_frame_(h.Cmd, std::string_view(buf_).substr(at + kHeaderSize, size));
    at += kHeaderSize + size;
  }
  buf_.erase(0, at);
  return true;
}

std::vector<TListed> ParseSet(std::string_view payload) {
  std::vector<std::string_view> lines;
  while (!payload.empty()) {
    const auto end = payload.find("\r\n");
    lines.push_back(payload.substr(0, end));
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 2);
  }
  std::vector<TListed> out;
  for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
    TListed u;
    u.id = std::string(lines[i]);
    u.at.sin_family = AF_INET;
    const std::string host(lines[i + 1]);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(lines[i + 2].data(), lines[i + 2].data() + lines[i + 2].size(), port);
    if (ec != std::errc() || port == 0 || port > 65535 ||
        ::inet_pton(AF_INET, host.c_str(), &u.at.sin_addr) != 1)
      continue;
    u.at.sin_port = htons(static_cast<std::uint16_t>(port));
    out.push_back(std::move(u));
  }
  return out;
}

std::string PunchText(const std::string& own_id) {
  return own_id + std::string(kPunchSuffix);
}

std::string ChatText(const std::string& own_id, std::string_view text) {
  return own_id + std::string(kChatMarker) + std::string(text);
}

// The order of the tests matters: kChatMarker contains kChatAllMarker, so trying the shorter one
// first would turn "k1 Send Message : 7 900" into sender "k1 " with a trailing space.
TDatagram Classify(std::string_view data) {
  TDatagram d;
  if (data.empty()) {
    d.kind = TDatagram::Keepalive;
  } else if (data.ends_with(kPunchSuffix)) {
    d.kind = TDatagram::Punch;
    d.sender = data.substr(0, data.size() - kPunchSuffix.size());
  } else if (const auto m = data.find(kChatMarker); m != std::string_view::npos) {
    d.kind = TDatagram::Chat;
    d.sender = data.substr(0, m);
    d.text = data.substr(m + kChatMarker.size());
  } else if (const auto a = data.find(kChatAllMarker); a != std::string_view::npos) {
    d.kind = TDatagram::Chat;
    d.sender = data.substr(0, a);
    d.text = data.substr(a + kChatAllMarker.size());
  }
  return d;
}

std::string StampedText(std::uint64_t seq, std::int64_t sent_ns) {
  char b[64];
  const int n = std::snprintf(b, sizeof b, "%llu %lld", static_cast<unsigned long long>(seq),
                              static_cast<long long>(sent_ns));
  return std::string(b, static_cast<std::size_t>(n));
}

std::optional<TStamp> ParseStamp(std::string_view text) {
  TStamp s;
  const char* p = text.data();
  const char* end = p + text.size();
  auto r = std::from_chars(p, end, s.seq);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return std::nullopt;
  // Whatever follows the second number is ignored, so text padded to a fixed size still parses: "7
  // 900..." gives seq 7 and sent_ns 900.
  r = std::from_chars(r.ptr + 1, end, s.sent_ns);
  if (r.ec != std::errc()) return std::nullopt;
  return s;
}
