// The one rule for what a user id may be, shared by whoever reads an id off the wire.
#pragma once

#include <string_view>

// An id the server accepts at login: 1 to kUserIdMax bytes, none below 0x20 (CR, LF or NUL
// would split the set's lines, and 0x00 ends the id in a private datagram), and neither the
// first nor the last a blank or below (the relay reads "V " as V, so that id would pass for
// another's).
bool IsUserId(std::string_view id);
