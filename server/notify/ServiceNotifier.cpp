/*
 * Builds a notifier from the environment variables a service manager sets. Without a usable socket
 * name there is no notifier; without a usable timeout there is one that keeps no watchdog.
 */
#include "ServiceNotifier.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace {

std::optional<std::uint64_t> NumberFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return std::nullopt;
  const std::string_view s(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The number must fill the whole text: "30s" stops at the s and counts as not set.
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TServiceNotifier> TServiceNotifier::FromEnvironment() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (!name) return std::nullopt;
  std::optional<TNotifySocket> socket = TNotifySocket::Open(name);
  if (!socket) return std::nullopt;
  std::optional<std::chrono::microseconds> watchdog;
  const auto pid = NumberFromEnvironment("WATCHDOG_PID");
  const auto usec = NumberFromEnvironment("WATCHDOG_USEC");
  // A process that merely inherited the variables finds another pid here and takes on no watchdog.
  if (usec && *usec > 0 && (!pid || *pid == static_cast<std::uint64_t>(::getpid())))
    watchdog = std::chrono::microseconds(*usec);
  return TServiceNotifier(std::move(*socket), watchdog);
}
