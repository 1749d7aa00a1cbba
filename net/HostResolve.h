// IPv4 host rules shared by the TCP connect and every UDP send.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Four numbers 0..255 joined by dots, blanks around each number allowed, nothing after the
// fourth. Returns the address, or nothing when the text is not of that form.
std::optional<in_addr> ParseDottedQuad(std::string_view text);

bool IsLocalhostName(std::string_view text);

// LOCALHOST (any case) is 127.0.0.1, a dotted quad is itself, anything else goes to the system
// resolver unchanged and yields its first IPv4 address. Throws ESocketError when the lookup fails.
in_addr ResolveIPv4(const std::string& host);

std::string FormatIPv4(in_addr addr);

// The IPv4 addresses of this machine's host name, in the resolver's order.
// Throws ESocketError when the name cannot be resolved.
std::vector<std::string> LocalIPv4Addresses();
