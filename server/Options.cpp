#include "Options.h"

#include <arpa/inet.h>

#include <optional>
#include <string_view>

namespace {

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

bool IsDottedIPv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    if (flag == "--help" && !value) {
      out.help = true;
      continue;
    }
    if (flag != "--tcp-port" && flag != "--udp-port" && flag != "--bind") {
      out.error = "unknown argument '" + args[i] + "'";
      return out;
    }
    if (!value) {
      if (i + 1 == args.size()) {
        out.error = flag + " needs a value";
        return out;
      }
      value = args[++i];
    }
    if (flag == "--bind") {
      if (!IsDottedIPv4(*value)) {
        out.error = "--bind needs a dotted IPv4 address, not '" + *value + "'";
        return out;
      }
      out.options.bind_address = *value;
      continue;
    }
    const auto port = ParsePort(*value);
    if (!port) {
      out.error = flag + " needs a port number from 0 to 65535, not '" + *value + "'";
      return out;
    }
    (flag == "--tcp-port" ? out.options.tcp_port : out.options.udp_port) = *port;
  }
  return out;
}

std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [--tcp-port PORT] [--udp-port PORT] [--bind ADDRESS]\n"
         "Rendezvous server of the P2P chat client: clients log in over TCP, register their\n"
         "UDP endpoint with one datagram, and receive the list of users with their endpoints.\n"
         "\n"
         "  --tcp-port PORT   TCP port for logins (default 22011; 0 picks a free port)\n"
         "  --udp-port PORT   UDP port for registrations (default 22015; 0 picks a free port)\n"
         "  --bind ADDRESS    local IPv4 address to listen on (default 0.0.0.0, all)\n"
         "  --help            show this text and exit\n"
         "\n"
         "Events are logged to standard error. SIGINT or SIGTERM stops the server.\n";
}
