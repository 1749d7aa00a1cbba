/*
 * Picks the data folder from environment variables, where the first usable one wins, and builds
 * per-login file names whose hex part keeps different ids apart.
 */
#include "DataFolder.h"

namespace {

// Two lowercase digits per byte, high half first: "a/" becomes "612f".
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// An unset variable and an empty one both give an empty string, so the caller moves on to its next
// choice.
std::string Set(const TEnvLookup& env, const char* name) {
  const char* value = env(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::string ClientDataFolder(const TEnvLookup& env) {
  if (std::string own = Set(env, kDataFolderVariable); !own.empty()) return own;
  if (const std::string xdg = Set(env, "XDG_DATA_HOME"); !xdg.empty() && xdg.front() == '/')
    return xdg + "/p2p-client";
  if (const std::string home = Set(env, "HOME"); !home.empty())
    return home + "/.local/share/p2p-client";
  return {};
}

std::string IdentityFileName(const std::string& id) {
  return "identity-" + Hex(id);
}

std::string PeersFileName(const std::string& id) {
  return "peers-" + Hex(id);
}
