/*
 * Writes and reads refusal payloads: the writer cuts and replaces to fit the layout, the reader
 * refuses instead of repairing.
 */
#include "OwnFrames.h"

#include <algorithm>

namespace {

bool Printable(char c) {
  // Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned (above 0x7E).
  return c >= 0x20 && c <= 0x7E;
}

}  // namespace

std::string RefusalPayload(std::string_view reason) {
  std::string out(reason.substr(0, kMaxRefusalReason));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return !Printable(c); }, '?');
  return out;
}

std::optional<std::string> ReadRefusal(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxRefusalReason ||
      !std::all_of(payload.begin(), payload.end(), Printable))
    return std::nullopt;
  return std::string(payload);
}
