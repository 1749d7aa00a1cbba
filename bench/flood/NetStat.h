// Counters of the kernel's TCP stack from /proc/net/netstat (the "TcpExt:" lines). They count
// for the whole network namespace: other programs' loopback traffic adds to them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Name to value, e.g. "ListenOverflows"; empty when the file cannot be read.
std::map<std::string, std::int64_t> ReadTcpExt();
