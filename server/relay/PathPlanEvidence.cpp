// TPathPlan over time: what the relay's datagrams, our clients' reports and the waits decide
// of each user (see PathPlan.h); the pairs, views and lines are in PathPlan.cpp.
#include <algorithm>

#include "PathPlan.h"
#include "Wire.h"

// Only a Pending user, or a NoRelay one that holds a port, can change class here. Another port
// makes it PerDestination at once. The endpoint at the probed port merely starts the wait that
// ExpireUser ends.
void TPathPlan::Named(TConnId user, std::uint16_t port, TEndpoint from, TTime now) {
  const auto it = users_.find(user);
  if (it == users_.end()) return;
  TUser& x = it->second;
  x.reached_relay = true;
  // Decided: another port of its address may be anyone's there.
  if (x.cls == EClass::Direct || x.cls == EClass::PerDestination ||
      (x.cls == EClass::NoRelay && !x.port))
    return;
  // A user that seemed unable to reach the relay only took its set late: decided anew.
  const bool late = x.cls == EClass::NoRelay;
  const bool other_port = from != x.endpoint;
  // The first punch fixes the time: with punches at 0 s and 1 s the user is still due at 1.5 s. An
  // empty probe_port equals no port, so nothing counts before a probe went out.
  if (!other_port && x.probe_port == port && !x.direct_at) x.direct_at = now + kDirectEvidenceWait;
  if (!other_port && !late) return;
  Change(
      user,
      [&](TUser& v) {
        v.cls = other_port ? EClass::PerDestination : EClass::Pending;
        v.other_address = from.address != v.endpoint.address;
        v.decided = now;
        v.evidence_deadline.reset();
        v.retry_at.reset();
        if (other_port) v.direct_at.reset();
        // A late user's last set showed everyone at their own endpoints, so relay ports are new to
        // it and ProbePortFor may pick any relayed peer's.
        v.fresh = v.fresh || late;
        if (other_port) ScheduleReprobe(v, now);
      },
      now);
}

void TPathPlan::Reached(TConnId user, std::uint16_t port, TEndpoint from, TTime now) {
  const auto it = users_.find(user);
  if (it == users_.end()) return;
  TUser& x = it->second;
  x.reached_relay = true;
  // Proof that the relay can be reached ends the doubling, so a later fall to NoRelay waits 10 s
  // again.
  x.retry_wait = kNoRelayRetryFirst;
  if (x.cls == EClass::NoRelay && x.port) {
    DecideAgain(
        user, "a datagram of it reached a relay port",
        [&](TUser& v) {
          v.cls = EClass::Pending;
          v.decided = now;
          v.retry_at.reset();
          // Sync picks a probe only for a user without one. This datagram just reopens the
          // decision; evidence of Direct has to arrive at the next probe's port.
          v.probe_port.reset();
          v.fresh = true;
        },
        now);
    return;
  }
  if (x.cls != EClass::Pending) return;
  // From another port it is no evidence of one mapping (Named weighs it when it taught one).
  if (from != x.endpoint)
    x.direct_at.reset();
  else if (x.probe_port == port && !x.direct_at)
    x.direct_at = now + kDirectEvidenceWait;
}

TPathPlan::EReport TPathPlan::Reported(TConnId reporter, std::string_view peer, TTime now) {
  const auto r = users_.find(reporter);
  if (r == users_.end()) return EReport::Ignored;
  // The reporter is left out of the search, so a report naming itself ends as Ignored.
  const auto p = std::find_if(order_.begin(), order_.end(),
                              [&](TConnId c) { return c != reporter && users_.at(c).id == peer; });
  if (p == order_.end()) return EReport::Ignored;
  const TUser& a = r->second;
  const TUser& b = users_.at(*p);
  // Judged by the classes as they are now, so a report sent before a switch to the relay but read
  // after it counts as one of a relayed pair.
  if (PairOf(a, reporter, b, *p).path == EPath::Relayed) {
    // In full once per report interval and reporter, so that one client's reports cannot take
    // the interval's lines from the decisions.
    TUser& logged = r->second;
    const bool in_full = !logged.relayed_report || now - *logged.relayed_report >= kReportInterval;
    // Stamped before LogLine is tried: a report that finds the log interval full still uses up the
    // reporter's turn and is summed.
    if (in_full) logged.relayed_report = now;
    if (!in_full ||
        !LogLine("path " + Quoted(a.id) + " - " + Quoted(b.id) + ": relayed; " + Quoted(a.id) +
                     " reports that nothing arrives from " + Quoted(b.id),
                 now))
      summed_.Add("reports of silent relayed peers, not logged one by one", a.id, now);
    return EReport::Relayed;
  }
  // The class that made the pair direct: no relay on either side, else Direct on both.
  std::vector<TConnId> who;
  // Collected before anyone is decided again, because the first DecideAgain below changes the
  // classes this choice rests on.
  for (const TConnId c : {reporter, *p})
    if (users_.at(c).cls == EClass::NoRelay) who.push_back(c);
  if (who.empty()) who = {reporter, *p};
  const std::string why =
      Quoted(a.id) + " reports that nothing arrives on the direct path from " + Quoted(b.id);
  bool decided = false;
  for (const TConnId c : who) {
    const TUser& x = users_.at(c);
    // A user without a relay port can only be listed direct, so deciding it again would gain
    // nothing. For the others, after a report at 0 s one at 20 s is passed over and one at 30 s
    // counts.
    if (!x.port || (x.reported && now - *x.reported < kReportInterval)) continue;
    decided = true;
    DecideAgain(
        c, why,
        [&](TUser& v) {
          // Tested before the class is overwritten below, and was_direct is set first because
          // ScheduleReprobe does nothing without it.
          if (v.cls == EClass::Direct) {
            v.was_direct = true;
            ScheduleReprobe(v, now);
          }
          v.cls = EClass::Pending;
          v.reported = now;
          v.decided = now;
          v.probe_port.reset();
          v.direct_at.reset();
          v.evidence_deadline.reset();
          v.retry_at.reset();
          v.reached_relay = false;  // the relay is tried again, with its wait
          v.fresh = true;
        },
        now);
  }
  return decided ? EReport::DecidedAgain : EReport::TooSoon;
}

// Successive waits are 20, 40, 80, 160 and then 300 s. Becoming Direct does not shorten the next
// one, so a user that keeps switching is probed ever more rarely up to the cap.
void TPathPlan::ScheduleReprobe(TUser& x, TTime now) {
  if (!x.was_direct) return;
  x.reprobe_at = now + x.reprobe_wait;
  x.reprobe_wait = std::min(2 * x.reprobe_wait, kReprobeMax);
}

bool TPathPlan::HasUnreachablePeer(TConnId id) const {
  const TUser& u = users_.at(id);
  const bool u_host = OnServerHost(u.endpoint.address);
  return std::any_of(order_.begin(), order_.end(), [&](TConnId c) {
    if (c == id) return false;
    const TUser& p = users_.at(c);
    if (p.cls == EClass::PerDestination || p.cls == EClass::Pending) return true;
    // What relays a pair whatever the classes: NAT loopback cannot be counted on.
    const bool p_host = OnServerHost(p.endpoint.address);
    return u_host != p_host || (!u_host && u.endpoint.address == p.endpoint.address);
  });
}

void TPathPlan::DecideAgain(TConnId id, const std::string& why,
                            const std::function<void(TUser&)>& apply, TTime now) {
  // The reason is logged before Change, so it stands ahead of the pair lines it causes and takes
  // its place in the interval before they can fill it. The new class comes from `apply` alone.
  const std::string& user = users_.at(id).id;
  if (!LogLine("path " + Quoted(user) + ": decided again, relayed meanwhile: " + why, now))
    summed_.Add("users decided again, not logged one by one", user, now);
  Change(id, apply, now);
}

// Users are handled in turn, so a later one is judged by the classes that earlier ones got in this
// same pass.
void TPathPlan::Expire(TTime now) {
  for (const TConnId c : order_) ExpireUser(c, now);
}

// The order matters: a user whose direct_at and evidence_deadline are both over becomes Direct,
// which clears the deadline before the last step sees it. Each wait is cleared before it is acted
// on, so it fires once and NextExpiry does not return it again.
void TPathPlan::ExpireUser(TConnId c, TTime now) {
  TUser& x = users_.at(c);
  if (x.direct_at && *x.direct_at <= now) {
    x.direct_at.reset();
    if (x.cls == EClass::Pending)
      Change(
          c,
          [&](TUser& v) {
            v.cls = EClass::Direct;
            v.other_address = false;
            v.decided = now;
            v.evidence_deadline.reset();
            v.was_direct = false;
            v.reprobe_at.reset();
          },
          now);
  }
  if (x.retry_at && *x.retry_at <= now) {
    x.retry_at.reset();
    if (x.cls == EClass::NoRelay && x.port) {
      if (!HasUnreachablePeer(c)) {
        // The wait is not doubled, as no round of sets was spent on a retry.
        x.retry_at = now + x.retry_wait;  // looked at again then, at the same wait
      } else {
        DecideAgain(
            c,
            std::to_string(x.retry_wait.count()) +
                " ms after it seemed unable to reach the relay, while a listed user cannot be "
                "reached at its own endpoint",
            [&](TUser& v) {
              v.cls = EClass::Pending;
              v.decided = now;
              v.probe_port.reset();
              v.evidence_deadline.reset();
              // Without this an earlier datagram would count as reaching the relay, and Sync would
              // start no new evidence wait.
              v.reached_relay = false;
              v.fresh = true;
              v.retry_wait = std::min(2 * v.retry_wait, kNoRelayRetryMax);
            },
            now);
      }
    }
  }
  if (x.reprobe_at && *x.reprobe_at <= now) {
    x.reprobe_at.reset();
    if (x.was_direct && (x.cls == EClass::Pending || x.cls == EClass::PerDestination)) {
      const auto probe = [&](TUser& v) {
        v.cls = EClass::Pending;
        v.probe_port.reset();
        v.direct_at.reset();
        v.reprobe = true;
      };
      const std::string why = "it was direct before; probed again while the relay carries it";
      if (x.cls == EClass::PerDestination) {
        DecideAgain(c, why, probe, now);
      } else {
        // Pending stays Pending, so no pair changes its path and Change is not needed; changed_ is
        // therefore set by hand below.
        probe(x);
        if (!LogLine("path " + Quoted(x.id) + ": " + why, now))
          summed_.Add("users probed again, not logged one by one", x.id, now);
      }
      changed_ = true;  // the next round of sets sends the probe
    }
  }
  if (!x.evidence_deadline || *x.evidence_deadline > now) return;
  x.evidence_deadline.reset();
  if (x.cls != EClass::Pending || x.reached_relay) return;
  LogLine("relay: no datagram of " + Quoted(x.id) + " reached a relay port within " +
              std::to_string(kRelayEvidenceWait.count()) +
              " ms; it is listed at its own endpoint and sees every user at theirs",
          now);
  Change(
      c,
      [&](TUser& v) {
        v.cls = EClass::NoRelay;
        v.decided = now;
        // Doubled already by the retry before it. A user silent from 0 s is NoRelay at 3 s and, if
        // a peer needs the relay, retried at 13 s; still silent, it falls back at about 16 s and
        // is next retried at about 36 s.
        v.retry_at = now + v.retry_wait;
      },
      now);
}

std::optional<TPathPlan::TTime> TPathPlan::NextExpiry() const {
  // Starting from the summaries' time lets the caller wake for them even when no user is waiting;
  // with neither, the result is empty.
  std::optional<TTime> next = summed_.NextSummary();
  for (const auto& [c, x] : users_)
    for (const auto& t : {x.evidence_deadline, x.direct_at, x.retry_at, x.reprobe_at})
      if (t && (!next || *t < *next)) next = t;
  return next;
}
