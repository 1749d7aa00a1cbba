// A client's report that a listed peer's path carries nothing: our client knows that a peer
// which answered the offer sends a keepalive at least every kKeepalivePeriod (plus a tick), so
// a path from which nothing came for far longer is dead whatever the server's evidence said.
// The server decides that pair's path again. Sent only to a server that offered private chat.
//
// Command 36, client to server, with the private key frame's header: command, the client's own
// id (cut to 10 bytes), DataSize = the payload's length. The server goes by the connection's
// login, not by that id.
// Payload: the silent peer's id as listed (1 to kUserIdMax bytes, IsUserId), no terminator.
// A frame that breaks this is dropped by the server without an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "OwnFrames.h"

inline constexpr std::uint8_t CMD_PATH_SILENT = 36;
static_assert(CMD_PATH_SILENT >= CMD_OWN_FIRST && CMD_PATH_SILENT <= CMD_OWN_LAST);

// The whole frame (header and payload) reporting `peer`, sent by `own_id`.
std::string PathSilentFrame(std::string_view own_id, std::string_view peer);
// The peer a report's payload names, or nothing when it breaks the layout.
std::optional<std::string> ReadPathSilent(std::string_view payload);
