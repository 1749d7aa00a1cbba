// What the server puts on the wire and reads from it, apart from the socket handling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The registration datagram: this prefix, then the user id.
inline constexpr std::string_view kRegistrationPrefix = "$20,";

// A frame to a client: header with cmd and the payload's length (UserID left empty: the client
// never looks at it), then the payload.
std::string ServerFrame(std::uint8_t cmd, std::string_view payload = {});

// The user id of a registration datagram, or nothing for any other datagram.
std::optional<std::string_view> RegistrationId(std::string_view datagram);

// "a.b.c.d:port", for logs; address in network byte order.
std::string EndpointText(std::uint32_t address, std::uint16_t port);

// The text between double quotes, with quotes, backslashes and bytes outside printable ASCII
// escaped, so that whatever a client sends makes exactly one log line.
std::string Quoted(std::string_view text);
