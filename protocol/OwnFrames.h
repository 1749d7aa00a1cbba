// Frames that our server and our clients speak beyond the basic protocol. A client that knows
// only the basic protocol reads every frame and ignores a command code it does not know, so the
// server may send these to any client; a client answers one only once the server has offered.
// Codes 32 to 47 are kept for this family:
//   32  server: the offer of private chat, with the client's relay secret (PrivateFrames.h)
//   33  server: the reason for a refused login (below)
//   34  client: its public key, in answer to the offer (PrivateFrames.h)
//   35  server: the public keys of the listed users who answered, after every set
//       (PrivateFrames.h)
//   36  client: a listed peer whose path carries nothing (PathReport.h)
//   37 to 47 are free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::uint8_t CMD_OWN_FIRST = 32;
inline constexpr std::uint8_t CMD_OWN_LAST = 47;
inline constexpr std::uint8_t CMD_LOGIN_REFUSED = 33;

// Why the server refuses a login, sent just before it closes the connection.
// Header: command 33, user id empty, DataSize = the reason's length.
// Payload: the reason, 1 to kMaxRefusalReason bytes of printable ASCII (0x20 to 0x7E), no
// terminator. A frame that breaks this (empty, longer, another byte) is dropped by the client
// without a line: the close that follows says "Disconnected." as it always did, and a hostile
// server gains no way to write arbitrary bytes into the log.
// The longest reason the server gives is under 60 bytes; 120 leaves room for a detail (an
// address, a limit) without letting a server fill the log with one frame.
inline constexpr std::size_t kMaxRefusalReason = 120;

// The reason our server gives for a login whose id another connection holds. Our client reads
// it word for word: after a lost connection it may be its own login, not yet noticed dead.
inline constexpr std::string_view kIdInUseReason = "the id is in use";

// The payload of a refusal frame for reason (cut to kMaxRefusalReason bytes, each byte outside
// printable ASCII replaced by '?').
std::string RefusalPayload(std::string_view reason);
// The reason a refusal frame's payload carries, or nothing when it breaks the layout.
std::optional<std::string> ReadRefusal(std::string_view payload);
