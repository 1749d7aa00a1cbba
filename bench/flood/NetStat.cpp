#include "NetStat.h"

#include <sstream>

#include "ChildProcess.h"

std::map<std::string, std::int64_t> ReadTcpExt() {
  // Two lines per group: the names after "TcpExt:", then the values in the same order.
  std::istringstream in(ReadFile("/proc/net/netstat"));
  std::string names, values;
  std::map<std::string, std::int64_t> out;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, skip;
    n >> skip;
    v >> skip;
    std::int64_t value = 0;
    while (n >> name && v >> value) out[name] = value;
  }
  return out;
}
