/*
 * Builds the frame that names a silent peer, and reads the name back, giving nothing unless both
 * size and id rule hold.
 */
#include "PathReport.h"

#include "UserId.h"
#include "uP2PCommon.h"

std::string PathSilentFrame(std::string_view own_id, std::string_view peer) {
  TPacketHeader h;
  h.Cmd = CMD_PATH_SILENT;
  h.SetUserID(own_id);
  // Counts the payload alone, without the header put before it.
  h.DataSize = static_cast<std::int32_t>(peer.size());
  const TRawHeader raw = EncodeHeader(h);
  return std::string(raw.begin(), raw.end()) + std::string(peer);
}

std::optional<std::string> ReadPathSilent(std::string_view payload) {
  if (payload.empty() || payload.size() > kUserIdMax || !IsUserId(payload)) return std::nullopt;
  return std::string(payload);
}
