/*
 * Trims by searching for a kept byte from each end; bytes from 0x80 up count as kept.
 */
#include "TextTrim.h"

#include <algorithm>

std::string TrimControls(std::string_view s) {
  auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  const auto first = std::find_if(s.begin(), s.end(), keep);
  const auto last = std::find_if(s.rbegin(), s.rend(), keep).base();
  // With nothing to keep, first is the end and last the beginning, so the result is empty.
  return first < last ? std::string(first, last) : std::string();
}
