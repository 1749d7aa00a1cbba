// The bounds of TRendezvousServer against hostile clients: summed log lines, who goes first
// when descriptors run out, and the timers of deferred endpoints and resent command 16.
#include "Log.h"
#include "RendezvousServer.h"
#include "Wire.h"
#include "uP2PCommon.h"

void TRendezvousServer::LogRepeated(std::string_view kind, const std::string& text) {
  if (const auto line = repeats_.Add(kind, text, TClock::now())) LogEvent(*line);
}

bool TRendezvousServer::EvictOldestPendingLogin(const std::string& reason) {
  // The deque is in order of acceptance; entries of connections gone or logged in are stale
  // and would be skipped by ExpireLogins anyway.
  while (!login_deadlines_.empty()) {
    const TConnId id = login_deadlines_.front().second;
    login_deadlines_.pop_front();
    const auto it = conns_.find(id);
    if (it == conns_.end() || it->second.logged_in) continue;
    Drop(id, reason, EDrop::Refused);
    return true;
  }
  return false;
}

void TRendezvousServer::RunTimers() {
  const auto now = TClock::now();
  for (const auto& [user, endpoint] : registry_.TakeDeferred(now))
    LogEvent("registration " + Quoted(user) + " at " +
             EndpointText(endpoint.address, endpoint.port) + " (held back by the change limit)");
  for (const TConnId id : open_udp_retry_.TakeDue(now)) {
    const auto it = conns_.find(id);
    if (it == conns_.end() || registry_.HasEndpoint(id)) {
      open_udp_retry_.Forget(id);
      continue;
    }
    LogEvent("no registration from " + it->second.PeerText() + " yet: command 16 again");
    SendToClient(id, it->second, ServerFrame(CMD_OPEN_UDP));
  }
  for (const std::string& line : repeats_.TakeSummaries(now)) LogEvent(line);
}

std::optional<TRendezvousServer::TClock::time_point> TRendezvousServer::NextTimer() const {
  std::optional<TClock::time_point> next = registry_.NextDeferred();
  for (const auto& t : {open_udp_retry_.NextDue(), repeats_.NextSummary(), pacer_.NextDue()})
    if (t && (!next || *t < *next)) next = t;
  if (!login_deadlines_.empty() && (!next || login_deadlines_.front().first < *next))
    next = login_deadlines_.front().first;
  // Lines waiting for the log output are written when the loop comes back.
  if (LogPending()) {
    const auto retry = TClock::now() + kLogRetryInterval;
    if (!next || retry < *next) next = retry;
  }
  return next;
}
