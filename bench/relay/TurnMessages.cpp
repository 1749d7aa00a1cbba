/*
 * Builds TURN requests as byte strings and reads back the answers, with numbers in network byte
 * order. A request is put together from the inside out: the attributes go into a string of their
 * own, then Request puts the 20-byte header before them, since its length field needs their final
 * size. ParseTurnAnswer takes responses apart again, and the ChannelData pair handles the shorter
 * 4-byte framing. The top two bits of the first byte, 00 for STUN and 01 for ChannelData, keep the
 * two parsers from accepting the same datagram.
 */
#include "TurnMessages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <random>

namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kStunHeader = 20;
// The class sits in bits 0x0110 of the message type; a request has both clear and an indication
// has only 0x0010 set.
constexpr std::uint16_t kSuccessClass = 0x0100;
constexpr std::uint16_t kErrorClass = 0x0110;

constexpr std::uint16_t kAttrChannelNumber = 0x000C;
constexpr std::uint16_t kAttrLifetime = 0x000D;
constexpr std::uint16_t kAttrXorPeerAddress = 0x0012;
constexpr std::uint16_t kAttrXorRelayedAddress = 0x0016;
constexpr std::uint16_t kAttrRequestedTransport = 0x0019;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint8_t kTransportUdp = 17;
// The allocation outlives any run of the benchmark, so no Refresh is needed.
constexpr std::uint32_t kAllocationLifetimeS = 600;

void Put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v >> 8);
  s += static_cast<char>(v & 0xFF);
}

void Put32(std::string& s, std::uint32_t v) {
  Put16(s, static_cast<std::uint16_t>(v >> 16));
  Put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
}

// The bytes go through uint8_t because char may be signed: 0xA4 would otherwise widen to a
// negative value and spoil the OR. The caller must have checked that at + 1 is inside s.
std::uint16_t Get16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) << 8 |
                                    static_cast<std::uint8_t>(s[at + 1]));
}

std::uint32_t Get32(std::string_view s, std::size_t at) {
  return std::uint32_t{Get16(s, at)} << 16 | Get16(s, at + 2);
}

// The length field holds the unpadded size, while zeros fill the value up to a multiple of four: 5
// bytes get 3, 8 bytes get none.
void Attribute(std::string& s, std::uint16_t type, const std::string& value) {
  Put16(s, type);
  Put16(s, static_cast<std::uint16_t>(value.size()));
  s += value;
  s.append((4 - value.size() % 4) % 4, '\0');
}

// Port and address are XORed in host order, then written high byte first. Port 5000 (0x1388) goes
// out as 0x329A.
std::string XorAddress(const sockaddr_in& a) {
  std::string v;
  Put16(v, 0x0001);  // IPv4
  Put16(v, static_cast<std::uint16_t>(ntohs(a.sin_port) ^ (kMagicCookie >> 16)));
  Put32(v, ntohl(a.sin_addr.s_addr) ^ kMagicCookie);
  return v;
}

std::string Request(ETurnMethod method, const TTransactionId& tid, const std::string& attrs) {
  std::string s;
  Put16(s, static_cast<std::uint16_t>(method));
  Put16(s, static_cast<std::uint16_t>(attrs.size()));
  Put32(s, kMagicCookie);
  s.append(reinterpret_cast<const char*>(tid.data()), tid.size());
  return s + attrs;
}

}  // namespace

TTransactionId NewTransactionId() {
  static std::mt19937_64 rng{std::random_device{}()};
  TTransactionId t;
  for (auto& b : t) b = static_cast<std::uint8_t>(rng());
  return t;
}

std::string AllocateRequest(const TTransactionId& tid) {
  std::string attrs;
  Attribute(attrs, kAttrRequestedTransport, std::string{static_cast<char>(kTransportUdp), 0, 0, 0});
  std::string life;
  Put32(life, kAllocationLifetimeS);
  Attribute(attrs, kAttrLifetime, life);
  return Request(ETurnMethod::Allocate, tid, attrs);
}

std::string CreatePermissionRequest(const TTransactionId& tid, const sockaddr_in& peer) {
  std::string attrs;
  Attribute(attrs, kAttrXorPeerAddress, XorAddress(peer));
  return Request(ETurnMethod::CreatePermission, tid, attrs);
}

std::string ChannelBindRequest(const TTransactionId& tid, std::uint16_t channel,
                               const sockaddr_in& peer) {
  std::string attrs;
  std::string number;
  Put16(number, channel);
  Put16(number, 0);
  Attribute(attrs, kAttrChannelNumber, number);
  Attribute(attrs, kAttrXorPeerAddress, XorAddress(peer));
  return Request(ETurnMethod::ChannelBind, tid, attrs);
}

std::optional<TTurnAnswer> ParseTurnAnswer(std::string_view d) {
  // The size test comes first so that the header reads after it stay inside d; the last test makes
  // sure that the whole stated body arrived.
  if (d.size() < kStunHeader || (static_cast<std::uint8_t>(d[0]) & 0xC0) != 0 ||
      Get32(d, 4) != kMagicCookie || Get16(d, 2) + kStunHeader > d.size())
    return std::nullopt;
  const std::uint16_t type = Get16(d, 0);
  const std::uint16_t cls = type & 0x0110;
  if (cls != kSuccessClass && cls != kErrorClass) return std::nullopt;
  TTurnAnswer a;
  // For type 0x0113 the class bits are 0x0110, an error, and clearing them leaves 0x0003,
  // Allocate.
  a.method = static_cast<ETurnMethod>(type & ~0x0110 & 0x3FFF);
  a.success = cls == kSuccessClass;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(d.data() + 8), a.tid.size(), a.tid.begin());
  const std::size_t end = kStunHeader + Get16(d, 2);
  for (std::size_t at = kStunHeader; at + 4 <= end;) {
    const std::uint16_t attr = Get16(d, at);
    const std::uint16_t len = Get16(d, at + 2);
    const std::size_t value = at + 4;
    // A value running past the body ends the walk; what was read before it is kept.
    if (value + len > end) break;
    if (attr == kAttrXorRelayedAddress && len >= 8 &&
        static_cast<std::uint8_t>(d[value + 1]) == 1) {
      sockaddr_in r{};
      r.sin_family = AF_INET;
      r.sin_port = htons(static_cast<std::uint16_t>(Get16(d, value + 2) ^ (kMagicCookie >> 16)));
      r.sin_addr.s_addr = htonl(Get32(d, value + 4) ^ kMagicCookie);
      a.relayed = r;
    } else if (attr == kAttrErrorCode && len >= 4) {
      a.error_code = (static_cast<std::uint8_t>(d[value + 2]) & 0x07) * 100 +
                     static_cast<std::uint8_t>(d[value + 3]);
    }
    // len leaves out the padding, so it is added back to reach the next attribute.
    at = value + len + (4 - len % 4) % 4;
  }
  return a;
}

std::string ChannelData(std::uint16_t channel, std::string_view payload) {
  std::string s;
  Put16(s, channel);
  Put16(s, static_cast<std::uint16_t>(payload.size()));
  // Over UDP the padding to four bytes is optional; none is sent.
  return s.append(payload);
}

// The payload is a view into d, so the bytes behind d must outlive the result. Bytes beyond the
// stated length are left out, so a padded datagram parses too.
std::optional<TChannelData> ParseChannelData(std::string_view d) {
  if (d.size() < 4 || (static_cast<std::uint8_t>(d[0]) & 0xC0) != 0x40) return std::nullopt;
  const std::uint16_t len = Get16(d, 2);
  if (4u + len > d.size()) return std::nullopt;
  return TChannelData{Get16(d, 0), d.substr(4, len)};
}
