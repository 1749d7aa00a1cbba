/*
 * Builds the frames the server sends, picks the user id out of registration datagrams and renders
 * endpoints and client text for logs, without touching a socket.
 */
#include "Wire.h"

#include <netinet/in.h>

#include "HostResolve.h"
#include "uP2PCommon.h"

std::string ServerFrame(std::uint8_t cmd, std::string_view payload) {
  TPacketHeader h;
  h.Cmd = cmd;
  h.DataSize = static_cast<std::int32_t>(payload.size());
  const TRawHeader raw = EncodeHeader(h);
  std::string out(raw.begin(), raw.end());
  out.append(payload);
  return out;
}

std::optional<std::string_view> RegistrationId(std::string_view datagram) {
  if (!datagram.starts_with(kRegistrationPrefix)) return std::nullopt;
  // A view into datagram, valid only while its bytes are; a bare prefix gives an empty id, not
  // nullopt.
  return datagram.substr(kRegistrationPrefix.size());
}

std::string EndpointText(std::uint32_t address, std::uint16_t port) {
  in_addr a{};
  a.s_addr = address;
  return FormatIPv4(a) + ":" + std::to_string(port);
}

std::string Quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned, or a byte such as 0xe2 could turn negative and index outside kHex; here it gives
    // 14 and 2, so \xe2.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b > 0x7e) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}
