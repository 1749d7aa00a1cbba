/*
 * Checks an id's length, then its bytes, compared as unsigned so that those from 0x80 up pass.
 */
#include "UserId.h"

#include <algorithm>

#include "uP2PCommon.h"

bool IsUserId(std::string_view id) {
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  // The empty test must come first: front() and back() need at least one byte.
  return !id.empty() && id.size() <= kUserIdMax &&
         std::none_of(id.begin(), id.end(), [&](char c) { return byte(c) < 0x20; }) &&
         byte(id.front()) > 0x20 && byte(id.back()) > 0x20;
}
