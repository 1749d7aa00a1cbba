// Who a datagram of the basic protocol speaks as: the id its text starts with, before one of
// the forms the basic client writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct TPlainLine {
  std::string id;
  bool punch = false;  // "<id> : Noop Message"
};

// The id before " Send Message : ", "Send Message : " or " : Noop Message" (an id as a login
// accepts it), or nothing when the datagram starts with none of these. No valid id can be
// read two ways: the only overlap of the forms ("<id> Send" read as "<id> " and "Send") would
// need an id that ends in a space.
std::optional<TPlainLine> ReadPlainLine(std::string_view data);
