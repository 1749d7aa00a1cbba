/*
 * Turns host text into an IPv4 address and addresses back into text. Resolve answers localhost and
 * dotted quads itself and gives other names to a detached thread, waiting for its answer on a
 * condition variable for a limited time. What callers and threads share sits behind one mutex in
 * an object held by shared_ptr, so a thread that outlasts the resolver still has somewhere valid
 * to report. Listing this machine's own addresses calls the system resolver directly, without that
 * time limit.
 */
#include "HostResolve.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "SocketError.h"

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Accepts one to three digits after trimming: " 7 " and "007" both give 7, while "256", "1 2" and
// "" give nothing. The length limit keeps v at 999 or less, so it cannot overflow.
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
  // A system error inside the resolver carries its cause in errno.
  if (rc != 0) ThrowResolverError(rc, errno);
  return AddrInfoPtr(res);
}

}  // namespace

std::optional<in_addr> ParseDottedQuad(std::string_view text) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    // The first three numbers need a dot after them and the fourth must have none, so "1.2.3" and
    // "1.2.3.4.5" both fail here.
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

int SystemHostLookup(const std::string& name, in_addr& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  errno = 0;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return rc;
  const AddrInfoPtr owned(res);
  for (const addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      out = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
      return 0;
    }
  }
  return EAI_NONAME;
}

// One lookup in flight; shared by its thread and every caller waiting for it.
struct TLookup {
  bool done = false;
  int code = 0;
  int sys_errno = 0;
  in_addr addr{};
};

struct THostResolver::TShared {
  THostLookup lookup;
  std::chrono::milliseconds wait;
  std::size_t max_threads;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<TLookup>> running;  // by name
  std::size_t outstanding = 0;
};

THostResolver::THostResolver(THostLookup lookup, std::chrono::milliseconds wait,
                             std::size_t max_threads)
    : shared_(std::make_shared<TShared>()) {
  shared_->lookup = std::move(lookup);
  shared_->wait = wait;
  shared_->max_threads = max_threads;
}

std::size_t THostResolver::Outstanding() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->outstanding;
}

in_addr THostResolver::Resolve(const std::string& host) {
  if (IsLocalhostName(host)) {
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  if (auto a = ParseDottedQuad(host)) return *a;

  TShared& s = *shared_;
  std::unique_lock lock(s.mutex);
  std::shared_ptr<TLookup> job;
  // A finished lookup leaves the map, so an entry found here is still running; results are not
  // cached.
  if (const auto it = s.running.find(host); it != s.running.end()) {
    job = it->second;
  } else {
    if (s.outstanding >= s.max_threads)
      throw ESocketError(EAI_AGAIN, ResolverErrorDescription(EAI_AGAIN));
    job = std::make_shared<TLookup>();
    try {
      // The mutex stays held from here until wait_for releases it, so even a lookup that ends at
      // once cannot report before the map entry and the count below exist. Otherwise the count
      // would drop below zero and a finished job would stay in the map.
      std::thread([shared = shared_, job, host] {
        in_addr addr{};
        int code = EAI_FAIL;
        int sys_errno = 0;
        try {
          code = shared->lookup(host, addr);
          // errno belongs to this thread, so it is copied here for the waiting callers, before
          // later calls can change it.
          sys_errno = errno;
        } catch (...) {
          // A lookup that throws has failed; the waiters must still be told.
        }
        const std::lock_guard done_lock(shared->mutex);
        job->done = true;
        job->code = code;
        job->sys_errno = sys_errno;
        job->addr = addr;
        if (const auto it = shared->running.find(host);
            it != shared->running.end() && it->second == job)
          shared->running.erase(it);
        --shared->outstanding;
        // Callers waiting for different names share this condition variable, so all are woken and
        // each checks its own job.
        shared->changed.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      ThrowSocketError(e.code().value());
    }
    s.running.emplace(host, job);
    ++s.outstanding;
  }
  // After a time-out the job stays in the map and keeps its thread, so a later call for the same
  // name joins it.
  if (!s.changed.wait_for(lock, s.wait, [&] { return job->done; }))
    throw ESocketError(EAI_AGAIN, ResolverErrorDescription(EAI_AGAIN));
  if (job->code == 0) return job->addr;
  ThrowResolverError(job->code, job->sys_errno);
}

THostResolver& DefaultHostResolver() {
  // Never destroyed: lookup threads may still be running when the program ends.
  static auto* resolver = new THostResolver();
  return *resolver;
}

in_addr ResolveIPv4(const std::string& host) {
  return DefaultHostResolver().Resolve(host);
}

std::string FormatIPv4(in_addr addr) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

std::vector<std::string> LocalIPv4Addresses() {
  char name[256] = {};
  // The last byte is held back, so a name cut to fit still ends in a zero.
  if (gethostname(name, sizeof name - 1) != 0) ThrowLastSocketError();
  std::vector<std::string> out;
  const auto res = LookUp(name);
  for (const addrinfo* p = res.get(); p; p = p->ai_next) {
    if (p->ai_family == AF_INET)
      out.push_back(FormatIPv4(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr));
  }
  return out;
}
