// Which pairs of users talk directly and which through the relay (mode auto). Each user falls
// in a class by what its datagrams showed the relay; a pair's path follows from the two
// classes and addresses, so every recipient of one view sees the same set and the sets stay
// shared. Pure bookkeeping on a clock the caller gives; the relay feeds it what it learns.
//
// Evidence. A user's registration reached the server from its router's mapping towards port
// 22015 (its endpoint); its punches reach other users' relay ports from its mappings towards
// them. Before a user's first punch to a relay port, the server sends it an empty datagram from
// that port (the probe), as a peer's punch would arrive first: a masquerade without firewall
// takes that datagram in and its own punch then clashes and leaves from another port, exactly
// as it would towards a real peer. A punch to the probed port from the endpoint itself shows a
// router that keeps one mapping for every destination and survives a peer punching first:
// such users (Direct) talk directly with each other. Any other port shows a mapping per
// destination (or that clash): the user is relayed (PerDestination). Users behind one public
// address are relayed with each other (NAT loopback cannot be counted on), except on the
// server's own host. Until a user is decided it is relayed (Pending): a relayed chat costs the
// server little, a lost one costs the users everything.
//
// Rank. A datagram from another port of the user's address may be anyone's behind its router
// (a carrier-grade NAT shares the address); one from the endpoint is the user's own or a
// spoofer's, who forges source addresses but reads nothing sent back. So:
//  - The endpoint's punch to the probed port decides Direct only after kDirectEvidenceWait, and
//    any datagram naming the user from a second port meanwhile (the relay may have refused it,
//    PathInUse) decides PerDestination: a symmetric router's own punches, sent as soon as the
//    user takes its set, defeat a spoofer who sends from its endpoint.
//  - A decided user (Direct, PerDestination) keeps its class whatever another port sends; only
//    a confirmed new endpoint (Sync) decides it again. A Pending user named from another port,
//    also in a datagram the relay refused, is PerDestination at once.
// Thin evidence does not stand for the session. A NoRelay user is relayed again after a
// growing wait while a listed peer can only be reached through the relay, and at once when a
// datagram of it reaches a relay port. Our client's report that a direct pair's path carries
// nothing (bounded per user) relays the users whose class made it direct. A user that was Direct
// and is relayed now is probed again after a growing wait, the relay carrying it meanwhile;
// its endpoint's datagram at the probed port is the evidence, also on a path the relay already
// knew (a move carries the user's mappings over, so its punch there teaches the table nothing).
// What this cannot tell apart: a stranger on the user's address who names it from another
// port before it is decided, from a router with a port per destination (the user is relayed
// with everyone); a spoofer whose datagram from the endpoint comes more than the wait before
// the user's own punches, from a user whose router keeps one port; and a user that seemed
// unable to reach the relay (NoRelay) named late from another port, from a late symmetric one
// (it is decided again, relayed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Registry.h"
#include "SummedLog.h"

// A user whose set lists relay ports and none of whose datagrams reached any of them within
// this time cannot reach the relay (e.g. the server's firewall blocks the ports): it is listed
// at its own endpoint and sees everyone at theirs, as relaying could not carry its chat. A
// client punches every listed endpoint as soon as it takes a set; 3 s is many round trips and
// leaves a busy client time to take it, and keeps the switch within 5 s of the set.
inline constexpr std::chrono::milliseconds kRelayEvidenceWait{3000};
// A punch from the user's endpoint to its probed port makes it Direct once this wait passes
// with no datagram naming it from another port. The probe goes out just before the set, and a
// client punches every listed user as soon as it takes a set, so a symmetric router's own
// punches reach the relay within a round trip and the client's turn: 1.5 s is many round trips
// on any real path and a busy client's delay, and keeps the switch to direct within 2 s of the
// punch.
inline constexpr std::chrono::milliseconds kDirectEvidenceWait{1500};
// After a pair switches to direct, the relay still forwards between the two for this long:
// what either sent to the other's relay port before taking the new set is then not lost. A set
// arrives within a round trip; 10 s also covers the relay's 3 s hold and a loaded client.
inline constexpr std::chrono::milliseconds kDirectGrace{10000};
// A user moved to NoRelay on thin evidence (nothing of it reached the relay within
// kRelayEvidenceWait, perhaps a short loss) is relayed again this long after, while a listed
// peer cannot be reached at its own endpoint (PerDestination or Pending): listed direct, that
// pair has no path at all. Each time it falls back to NoRelay the wait doubles, up to the cap:
// a user whose relay ports are blocked for good costs the server one round of sets (and the
// user one 3 s gap) per 5 minutes at most, while a loss of a few seconds costs the chat 10 s.
inline constexpr std::chrono::milliseconds kNoRelayRetryFirst{10000};
inline constexpr std::chrono::milliseconds kNoRelayRetryMax{300000};
// A user that was Direct and is relayed now (its endpoint moved, a report, a contrary
// datagram) is probed again this long after, while the relay carries its chat: evidence at the
// probed port (its punch or its keepalive, which every client sends a listed port at least
// every 16 s) takes it back to direct. Doubling up to the cap: a router that really gives each
// destination its own port now costs one probe per 5 minutes, and one that only rebound once
// is direct again within 20 s plus a keepalive.
inline constexpr std::chrono::milliseconds kReprobeFirst{20000};
inline constexpr std::chrono::milliseconds kReprobeMax{300000};
// A user is decided again because of our clients' reports (command 36) at most once per this
// interval, whoever reports it: each decision sends every listed user a set, so a hostile
// client reporting without end makes at most one round per user per 30 s. A client reports a
// silent path only after far longer than its 16 s keepalive, so a real report is never held.
inline constexpr std::chrono::milliseconds kReportInterval{30000};
// Path lines logged in full per log interval; more are summed per user, so that a thousand
// users logging in at once write a few lines, not half a million.
inline constexpr std::size_t kPathLinesPerInterval = 20;

// Pairs of listed users by the path their sets give them.
struct TPairCounts {
  std::size_t direct = 0;
  std::size_t relayed = 0;
  bool operator==(const TPairCounts&) const = default;
};

class TPathPlan {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  enum class EClass {
    Pending,         // not decided yet: relayed
    Direct,          // one mapping for every destination, kept when a peer punches first
    PerDestination,  // a mapping per destination (or a clash): relayed
    NoRelay,         // cannot reach the relay, or holds no relay port: direct with everyone
  };
  struct TProbe {
    std::uint16_t from_port;
    TEndpoint to;
  };

  explicit TPathPlan(std::chrono::milliseconds log_interval)
      : log_interval_(log_interval), summed_(log_interval) {}

  // The users listed now, in order, and the relay port each holds (none: listed at its own
  // endpoint). Users who left are forgotten, a user whose endpoint changed is decided again.
  // Returns the probes to send before this round's sets go out, which show what changed here.
  std::vector<TProbe> Sync(const std::vector<TListedUser>& listed,
                           const std::function<std::optional<std::uint16_t>(TConnId)>& port_of,
                           TTime now);
  // A datagram naming the user reached the relay port from `from`, which the relay did not
  // know as the user's mapping there: it learned it, or refused it (PathInUse).
  void Named(TConnId user, std::uint16_t port, TEndpoint from, TTime now);
  // A datagram of the user reached relay port `port` from `from`, on a path known or not: a
  // NoRelay user is decided again at once, and from its endpoint at its probed port it is the
  // evidence of Direct (a path the relay knew already, such as one that followed a move,
  // teaches the table nothing but still shows the router).
  void Reached(TConnId user, std::uint16_t port, TEndpoint from, TTime now);
  // What came of a client's report that a listed peer's path carries nothing.
  enum class EReport {
    Ignored,       // the reporter or the peer is not listed (or they are one)
    Relayed,       // the pair is relayed: the server can change nothing
    DecidedAgain,  // the pair was direct: the user(s) whose class made it direct are relayed
    TooSoon,       // direct, but each of them was decided again by a report within the interval, or
                   // holds no relay port
  };
  EReport Reported(TConnId reporter, std::string_view peer, TTime now);
  // Ends the evidence waits that are over.
  void Expire(TTime now);
  std::optional<TTime> NextExpiry() const;
  // A class changed since the last call: the sets must go out again.
  bool TakeChanged() { return std::exchange(changed_, false); }

  EClass ClassOf(TConnId user) const;
  // What a recipient's set depends on: recipients with the same view get the same set. Views:
  // relayed (pending and per-destination users), direct (no relay), and for Direct users one
  // per public address that two listed users share, one for the server's host, one for the rest.
  // So N users produce at most 4 + S distinct sets (per address the server is reached at), S
  // being the public addresses shared by two listed users one of whom is Direct; whatever N.
  std::uint64_t ViewOf(TConnId recipient) const;
  // Whether recipients of the view see `listed` at its own endpoint.
  bool ListedDirect(std::uint64_t view, TConnId listed) const;
  // Whether the pair is listed at each other's own endpoints.
  bool Direct(TConnId a, TConnId b) const;
  // Every pair of the users listed in the last Sync, counted by Direct(a, b) but in one pass.
  TPairCounts Pairs() const;
  // Whether the relay may forward from one user to the other now.
  bool MayForward(TConnId from, TConnId to, TTime now) const;
  bool HasLines() const { return !lines_.empty(); }
  // Path lines of decisions and changes, and the summaries of those not logged in full.
  std::vector<std::string> TakeLines(TTime now, bool all = false);

 private:
  enum class ECause {
    None,
    NoRelay,         // `who` cannot use the relay
    SharedAddress,   // both behind one public address
    ServerHost,      // one of them on the server's own host, the other not
    PerDestination,  // `who`'s router
    Undecided,       // not decided yet (or again)
  };
  enum class EPath { Relayed, Direct };
  struct TPair {
    EPath path;
    ECause cause;
    TConnId who = 0;
    TConnId other = 0;
  };
  struct TUser {
    std::string id;
    TEndpoint endpoint;
    std::optional<std::uint16_t> port;  // its relay port
    EClass cls = EClass::Pending;
    bool other_address = false;  // the mapping that decided it came from another address
    TTime decided{};             // when it last left Pending
    std::optional<std::uint16_t> probe_port;
    std::optional<TTime> evidence_deadline;
    // Pending: its endpoint punched the probed port; Direct at this time (kDirectEvidenceWait).
    std::optional<TTime> direct_at;
    bool reached_relay = false;  // since login, or since it was decided again
    bool fresh = true;           // its next set lists everyone anew
    // NoRelay with a port: decided again then (kNoRelayRetryFirst), and the next wait.
    std::optional<TTime> retry_at;
    std::chrono::milliseconds retry_wait = kNoRelayRetryFirst;
    // Direct before it was relayed again: probed again then (kReprobeFirst), and the next wait.
    // Until then a Pending user gets no probe, so its old evidence cannot decide it at once.
    bool was_direct = false;
    std::optional<TTime> reprobe_at;
    std::chrono::milliseconds reprobe_wait = kReprobeFirst;
    bool reprobe = false;                 // probed at the next Sync from a port it already punches
    std::optional<TTime> reported;        // last decided again because of a report
    std::optional<TTime> relayed_report;  // its last report of a relayed pair logged in full
  };

  TPair PairOf(const TUser& a, TConnId a_id, const TUser& b, TConnId b_id) const;
  // Applies the change to the user and logs the pairs whose path it decided or changed.
  void Change(TConnId id, const std::function<void(TUser&)>& apply, TTime now);
  // False when the interval's lines are used up: the caller counts it (CountOver).
  bool LogPair(const TUser& a, const TUser& b, const TPair& p, TTime now);
  bool LogLine(std::string line, TTime now);
  // Starts a new interval when the last is over; whether this one has room for a line.
  bool RoomForLine(TTime now);
  void CountOver(const std::string& id, std::size_t over, TTime now);
  std::string Describe(const TPair& p) const;
  std::optional<std::uint16_t> ProbePortFor(TConnId id, const std::vector<TConnId>& opened) const;
  // Whether the address (network order) is on the server's own host (loopback).
  static bool OnServerHost(std::uint32_t address);
  // Whether a listed peer of the user cannot be reached at its own endpoint: its router needs the
  // relay, or the two are behind one public address, or one of them is on the server's host.
  bool HasUnreachablePeer(TConnId id) const;
  // A user that was Direct and is relayed now gets its next probe after its reprobe wait.
  void ScheduleReprobe(TUser& x, TTime now);
  // Decides the user again (Pending, relayed), logging why.
  void DecideAgain(TConnId id, const std::string& why, const std::function<void(TUser&)>& apply,
                   TTime now);
  // Ends the user's waits that are over (see Expire).
  void ExpireUser(TConnId id, TTime now);

  std::unordered_map<TConnId, TUser> users_;
  std::vector<TConnId> order_;  // listed, as in the last Sync
  std::unordered_map<std::uint32_t, std::size_t> per_address_;
  bool changed_ = false;
  std::chrono::milliseconds log_interval_;
  std::vector<std::string> lines_;
  std::size_t lines_in_interval_ = 0;
  std::optional<TTime> interval_start_;
  TSummedLog summed_;
};
