#include "HostResolve.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <memory>

#include "SocketError.h"

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::optional<unsigned> ParseOctet(std::string_view s) {
  s = TrimBlanks(s);
  if (s.empty() || s.size() > 3) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

struct AddrInfoDeleter {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

AddrInfoPtr LookUp(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  errno = 0;
  const int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) ThrowResolverError(rc);
  return AddrInfoPtr(res);
}

}  // namespace

std::optional<in_addr> ParseDottedQuad(std::string_view text) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    const auto part = ParseOctet(text.substr(0, dot));
    if (!part) return std::nullopt;
    value = (value << 8) | *part;
    text = i < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  in_addr addr{};
  addr.s_addr = htonl(value);
  return addr;
}

bool IsLocalhostName(std::string_view text) {
  constexpr std::string_view kName = "localhost";
  if (text.size() != kName.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

in_addr ResolveIPv4(const std::string& host) {
  if (IsLocalhostName(host)) {
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  if (auto a = ParseDottedQuad(host)) return *a;
  const auto res = LookUp(host.c_str());
  for (const addrinfo* p = res.get(); p; p = p->ai_next) {
    if (p->ai_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
  }
  throw ESocketError(EAI_NONAME, ResolverErrorDescription(EAI_NONAME));
}

std::string FormatIPv4(in_addr addr) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

std::vector<std::string> LocalIPv4Addresses() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) ThrowLastSocketError();
  std::vector<std::string> out;
  const auto res = LookUp(name);
  for (const addrinfo* p = res.get(); p; p = p->ai_next) {
    if (p->ai_family == AF_INET)
      out.push_back(FormatIPv4(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr));
  }
  return out;
}
