// Where the client keeps what lasts across runs: the user's identities and remembered peers.
#pragma once

#include <functional>
#include <string>

// The variable that names the folder outright, for tests and for several clients of one user
// kept apart; it wins over the command line's default but not over --data-dir.
inline constexpr const char* kDataFolderVariable = "P2P_CLIENT_DATA_DIR";

using TEnvLookup = std::function<const char*(const char*)>;

// P2P_CLIENT_DATA_DIR when set, else $XDG_DATA_HOME/p2p-client (an absolute XDG_DATA_HOME
// only, as the XDG base directory rules say), else $HOME/.local/share/p2p-client; empty when
// none of them is set: the client then keeps nothing.
std::string ClientDataFolder(const TEnvLookup& env);

// The file names for a login id: the id as hex, since an id may hold '/', '.' or bytes a file
// system refuses.
std::string IdentityFileName(const std::string& id);
std::string PeersFileName(const std::string& id);
