// IPv4 host rules shared by the TCP connect and every UDP send.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Four numbers 0..255 joined by dots, blanks around each number allowed, nothing after the
// fourth. Returns the address, or nothing when the text is not of that form.
std::optional<in_addr> ParseDottedQuad(std::string_view text);

bool IsLocalhostName(std::string_view text);

// Looks a name up: 0 and the first IPv4 address, or a getaddrinfo() code (EAI_*) with errno
// set for EAI_SYSTEM. May block for as long as the system's resolver likes.
using THostLookup = std::function<int(const std::string& name, in_addr& out)>;
int SystemHostLookup(const std::string& name, in_addr& out);

// How long a send (which runs on the UI thread) waits for a name lookup: a working resolver
// answers in well under this, and the window must answer within a second whatever the
// resolver does. A lookup that takes longer fails as a resolver that gave up does (EAI_AGAIN).
inline constexpr std::chrono::milliseconds kLookupWait{800};
// Lookups still running after their wait keep their thread until the resolver answers; at most
// this many at once, so a resolver that hangs cannot pile up threads. Beyond it a new name
// fails at once. Four leaves room for the server's host and a few peers while some hang.
inline constexpr std::size_t kMaxLookupThreads = 4;

// Name lookups with a bounded wait. Each lookup runs on a thread of its own and the caller
// waits at most the bound for it; a caller asking for a name whose lookup is still running
// waits for that lookup instead of starting another. Threads that outlive their wait finish
// on their own, also after the resolver is gone. Callers may be on any thread.
class THostResolver {
 public:
  explicit THostResolver(THostLookup lookup = SystemHostLookup,
                         std::chrono::milliseconds wait = kLookupWait,
                         std::size_t max_threads = kMaxLookupThreads);

  // LOCALHOST (any case) is 127.0.0.1, a dotted quad is itself, anything else is looked up
  // unchanged (blanks included). Throws ESocketError when the lookup fails or takes too long.
  in_addr Resolve(const std::string& host);
  // Lookup threads that have not ended yet.
  std::size_t Outstanding() const;

 private:
  struct TShared;
  std::shared_ptr<TShared> shared_;
};

// The program's resolver, with the system's lookup and the bounds above.
THostResolver& DefaultHostResolver();

// DefaultHostResolver().Resolve(host).
in_addr ResolveIPv4(const std::string& host);

std::string FormatIPv4(in_addr addr);

// The IPv4 addresses of this machine's host name, in the resolver's order.
// Throws ESocketError when the name cannot be resolved.
std::vector<std::string> LocalIPv4Addresses();
