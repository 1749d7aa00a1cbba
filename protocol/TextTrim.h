// Trimming as the client does it everywhere: bytes 0x00 to 0x20 at both ends.
#pragma once

#include <string>
#include <string_view>

std::string TrimControls(std::string_view s);
