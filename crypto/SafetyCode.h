// The code two users read to each other (by voice, or in person) to be sure that the public key
// each received is the other's and not a relay's in between.
#pragma once

#include <cstddef>
#include <string>

#include "KeyPair.h"

// Five groups of five digits: short enough to read out, and 25 digits (about 83 bits) leave
// a man in the middle no key of his own that gives both users the same code.
inline constexpr std::size_t kSafetyCodeGroups = 5;
inline constexpr std::size_t kSafetyCodeGroupDigits = 5;

// "12345 67890 12345 67890 12345": the same for (a, b) and (b, a), different as soon as either
// key differs.
std::string SafetyCode(const TPublicKey& a, const TPublicKey& b);
