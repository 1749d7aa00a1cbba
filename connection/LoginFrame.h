// The one frame the client sends: the login, written as header and payload.
#pragma once

#include <string>

#include "uP2PCommon.h"

// Cmd 0, the user id (cut to 10 bytes) and DataSize = the byte length of the local address.
TRawHeader LoginHeader(const std::string& user_id, const std::string& local_ip);
