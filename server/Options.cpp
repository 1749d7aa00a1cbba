/*
 * Turns the arguments into checked settings and describes them to the operator. ParseCommandLine
 * walks the arguments once, separates flag from value, and hands the value to one of the small
 * parsers, which report bad text by their return value and leave the wording to the caller.
 * Settings start at their defaults and are overwritten as flags are read. The first bad argument
 * ends the walk with error set and the options half filled, so error must be tested before the
 * options are used.
 */
#include "Options.h"

#include <arpa/inet.h>

#include <optional>
#include <string_view>
#include <utility>

namespace {

std::optional<int> ParsePort(std::string_view text) {
  // The limit of five characters keeps v at 99999 or less, so the sum cannot overflow. It counts
  // leading zeros too: "00080" is 80, but "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

// "A-B" with 1 <= A <= B <= 65535.
std::optional<std::pair<int, int>> ParsePortRange(std::string_view text) {
  // Splits at the first dash; a second one, as in "1-2-3", lands in the right half, where
  // ParsePort refuses it.
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = ParsePort(text.substr(0, dash));
  const auto last = ParsePort(text.substr(dash + 1));
  // Port 0 passes ParsePort but cannot belong to a range. Testing the first port is enough, as the
  // last may not be lower.
  if (!first || !last || *first == 0 || *first > *last) return std::nullopt;
  return std::pair{*first, *last};
}

bool IsDottedIPv4(const std::string& text) {
  in_addr a{};
  // inet_pton takes just the full four-part form, so host names and short forms such as "127.1"
  // fail.
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// The match is exact: "ALL" and the empty value of "--relay=" are both refused.
std::optional<ERelayMode> ParseRelayMode(std::string_view text) {
  if (text == "off") return ERelayMode::Off;
  if (text == "all") return ERelayMode::All;
  if (text == "auto") return ERelayMode::Auto;
  return std::nullopt;
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine out;
  // A relay setting with the relay off would leave the operator believing it is used.
  bool relay_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // The first '=' splits, so a value may contain more of them: "--bind=a=b" gives the value
    // "a=b", which the address check then refuses.
    if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    }
    // Parsing goes on after --help, so a later bad argument can set error as well as help.
    // "--help=x" has a value and ends up as an unknown argument.
    if (flag == "--help" && !value) {
      out.help = true;
      continue;
    }
    // This flag does not take the next argument as its value, because a bare --relay is complete.
    // "--relay off" therefore selects All and then fails on "off" as an unknown argument.
    if (flag == "--relay") {
      // Bare --relay is the mode that relays everyone, as before there were modes.
      const auto mode = value ? ParseRelayMode(*value) : ERelayMode::All;
      if (!mode) {
        out.error = "--relay needs off, all or auto, not '" + *value + "'";
        return out;
      }
      out.options.relay = *mode;
      continue;
    }
    // Unknown names are refused before a value is looked for, so a mistyped last flag is reported
    // as unknown and not as lacking a value. The flags that pass all need one.
    if (flag != "--tcp-port" && flag != "--udp-port" && flag != "--bind" &&
        flag != "--relay-ports" && flag != "--public-address") {
      out.error = "unknown argument '" + args[i] + "'";
      return out;
    }
    // "--tcp-port=" does have a value, the empty string, so it does not use up the next argument;
    // ParsePort refuses it below.
    if (!value) {
      if (i + 1 == args.size()) {
        out.error = flag + " needs a value";
        return out;
      }
      // Advancing i keeps the loop from reading the value again as a flag. The next argument is
      // taken whatever it looks like: in "--bind --help", "--help" is checked as an address.
      value = args[++i];
    }
    if (flag == "--bind" || flag == "--public-address") {
      if (!IsDottedIPv4(*value)) {
        out.error = flag + " needs a dotted IPv4 address, not '" + *value + "'";
        return out;
      }
      (flag == "--bind" ? out.options.bind_address : out.options.public_address) = *value;
      relay_only |= flag == "--public-address";
      continue;
    }
    if (flag == "--relay-ports") {
      const auto range = ParsePortRange(*value);
      if (!range) {
        out.error =
            "--relay-ports needs FIRST-LAST, ports from 1 to 65535 with FIRST <= LAST, "
            "not '" +
            *value + "'";
        return out;
      }
      // The casts lose nothing, since ParsePortRange lets no port above 65535 through.
      out.options.relay_first_port = static_cast<std::uint16_t>(range->first);
      out.options.relay_last_port = static_cast<std::uint16_t>(range->second);
      relay_only = true;
      continue;
    }
    // Just the two listening ports are left here, and for them 0 is valid.
    const auto port = ParsePort(*value);
    if (!port) {
      out.error = flag + " needs a port number from 0 to 65535, not '" + *value + "'";
      return out;
    }
    (flag == "--tcp-port" ? out.options.tcp_port : out.options.udp_port) = *port;
  }
  // Tested after the loop so that the order of flags does not matter: --public-address is refused
  // both before and after --relay=off. As the last --relay counts, a later --relay=auto lifts the
  // conflict.
  if (relay_only && out.options.relay == ERelayMode::Off)
    out.error = "--relay-ports and --public-address need the relay (--relay=all or auto)";
  return out;
}

// Apart from the limit per login address, the defaults are written out in this text, so a change
// to their constants must be repeated here.
std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [--tcp-port PORT] [--udp-port PORT] [--bind ADDRESS]\n"
         "       [--relay[=off|all|auto]] [--relay-ports FIRST-LAST] [--public-address ADDRESS]\n"
         "Rendezvous server of the P2P chat client: clients log in over TCP, register their\n"
         "UDP endpoint with one datagram, and receive the list of users with their endpoints.\n"
         "\n"
         "  --tcp-port PORT   TCP port for logins (default 22011; 0 picks a free port)\n"
         "  --udp-port PORT   UDP port for registrations (default 22015; 0 picks a free port)\n"
         "  --bind ADDRESS    local IPv4 address to listen on (default 0.0.0.0, all)\n"
         "  --relay=MODE      how users are listed to each other (default auto):\n"
         "                    off   at their own endpoints: pairs whose routers block the\n"
         "                          punches cannot chat\n"
         "                    all   at a UDP port of this server (a relay port), which forwards\n"
         "                          between users: every pair chats, all through the server\n"
         "                    auto  relayed at first; a pair whose routers let it talk\n"
         "                          directly is listed at its own endpoints within seconds\n"
         "  --relay           the same as --relay=all\n"
         "  --relay-ports FIRST-LAST\n"
         "                    UDP ports of the relay, one per user, at most " +
         std::to_string(kDefaultRelayPortsPerAddress) +
         " per login\n"
         "                    address (default 40000-40999)\n"
         "  --public-address ADDRESS\n"
         "                    IPv4 address written in relay sets, for a server behind a port\n"
         "                    forward (default: the address each client connected to)\n"
         "  --help            show this text and exit\n"
         "\n"
         "Events are logged to standard error. SIGINT or SIGTERM stops the server.\n";
}

std::string ModeText(const TServerOptions& options) {
  // Without the relay, the port range and public address have no effect, so they are left out.
  if (options.relay == ERelayMode::Off) return "mode: off, users listed at their own endpoints";
  return std::string(options.relay == ERelayMode::All
                         ? "mode: all, every pair relayed"
                         : "mode: auto, pairs direct where their routers allow, else relayed") +
         ", ports " + std::to_string(options.relay_first_port) + "-" +
         std::to_string(options.relay_last_port) + ", address in sets: " +
         (options.public_address.empty() ? std::string("the one each client connected to")
                                         : options.public_address);
}
