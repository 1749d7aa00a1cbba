// A dotted IPv4 address in network byte order, as the server keeps addresses.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

inline std::uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}
