/*
 * Builds the login's header alone; local_ip contributes its length, not its bytes.
 */
#include "LoginFrame.h"

TRawHeader LoginHeader(const std::string& user_id, const std::string& local_ip) {
  TPacketHeader h;
  h.Cmd = CMD_LOGIN;
  h.SetUserID(user_id);
  h.DataSize = static_cast<std::int32_t>(local_ip.size());
  return EncodeHeader(h);
}
