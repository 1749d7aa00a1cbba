// Which pairs go direct in mode auto: each user's class from the mapping its punch to the
// probed relay port shows, held for contrary evidence from another port and then kept against
// it, the pair rules (shared address, the server's host, no relay), the waits for evidence at
// their bounds, deciding again after a move, the grace of a switch, the views that keep sets
// shared, and the bound on path lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Ipv4.h"
#include "PathPlan.h"

namespace {

using namespace std::chrono_literals;
using EClass = TPathPlan::EClass;
using TTime = TPathPlan::TTime;

const TTime kT0{};
constexpr std::chrono::milliseconds kLogInterval{5000};

// Users in a plan, each with a relay port 40000 + its index unless told otherwise.
struct TLab {
  TPathPlan plan{kLogInterval};
  std::vector<TListedUser> listed;
  std::map<TConnId, std::uint16_t> ports;
  std::vector<TPathPlan::TProbe> probes;
  TConnId next = 1;

  TConnId Add(const std::string& id, const char* address, std::uint16_t port = 22015,
              bool relay_port = true) {
    const TConnId c = next++;
    listed.push_back({c, id, Ip(address), {Ip(address), port}});
    if (relay_port) ports[c] = static_cast<std::uint16_t>(40000 + c);
    return c;
  }
  void Sync(TTime now = kT0) {
    probes = plan.Sync(
        listed,
        [&](TConnId c) -> std::optional<std::uint16_t> {
          const auto it = ports.find(c);
          return it == ports.end() ? std::nullopt : std::optional(it->second);
        },
        now);
  }
  const TListedUser& User(TConnId c) const {
    return *std::find_if(listed.begin(), listed.end(), [&](const auto& u) { return u.conn == c; });
  }
  // The port the user's probe came from, and that it was sent to the user's endpoint.
  std::uint16_t ProbeOf(TConnId c) const {
    for (const auto& p : probes)
      if (p.to == User(c).endpoint) return p.from_port;
    ADD_FAILURE() << "no probe to " << User(c).id;
    return 0;
  }
  // The user punches its probed port from `mapping` (its own endpoint by default).
  void PunchProbe(TConnId c, std::optional<TEndpoint> mapping = {}, TTime now = kT0) {
    plan.Named(c, ProbeOf(c), mapping.value_or(User(c).endpoint), now);
  }
  // No other port named anyone since `now`: the punches from endpoints decide Direct.
  void Settle(TTime now = kT0) { plan.Expire(now + kDirectEvidenceWait); }
  // What recipient c's set says of each listed user: "d" direct, "r" relayed.
  std::string SetOf(TConnId c) const {
    std::string out;
    for (const auto& u : listed) out += plan.ListedDirect(plan.ViewOf(c), u.conn) ? "d" : "r";
    return out;
  }
};

TEST(PathPlanTest, TheProbedPunchDecidesEachUserAndThePairFollowsBoth) {
  struct Case {
    const char* router;
    int port_delta;       // the punch's port against the endpoint's
    const char* address;  // the punch's address, or null for the endpoint's
    EClass cls;
    bool direct_with_home;  // with a user whose router keeps one port for everyone
  };
  const std::vector<Case> cases = {
      {"one mapping for every destination", 0, nullptr, EClass::Direct, true},
      {"a port per destination, or a clash after the probe", 7, nullptr, EClass::PerDestination,
       false},
      {"another address per destination", 0, "198.51.100.99", EClass::PerDestination, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.router);
    TLab lab;
    const TConnId home = lab.Add("home", "203.0.113.9");
    const TConnId user = lab.Add("user", "198.51.100.1", 5000);
    lab.Sync();
    EXPECT_FALSE(lab.plan.TakeChanged()) << "the sets of this round show the newcomers already";
    ASSERT_EQ(lab.probes.size(), 2u) << "each user probed from the other's relay port";
    EXPECT_EQ(lab.ProbeOf(user), lab.ports[home]);
    EXPECT_FALSE(lab.plan.Direct(home, user)) << "relayed until both are decided";
    EXPECT_EQ(lab.SetOf(user), "rr");

    lab.PunchProbe(home);
    TEndpoint m = lab.User(user).endpoint;
    m.port = static_cast<std::uint16_t>(m.port + c.port_delta);
    if (c.address) m.address = Ip(c.address);
    lab.PunchProbe(user, m);
    EXPECT_EQ(lab.plan.ClassOf(home), EClass::Pending) << "held for the wait";
    lab.Settle();
    EXPECT_EQ(lab.plan.ClassOf(user), c.cls);
    EXPECT_EQ(lab.plan.Direct(home, user), c.direct_with_home);
    EXPECT_EQ(lab.SetOf(home), c.direct_with_home ? "dd" : "dr");
    EXPECT_TRUE(lab.plan.TakeChanged()) << "a decision sends the sets again";
  }
}

TEST(PathPlanTest, OnlyThePunchToTheProbedPortShowsThatTheMappingSurvivesAPeerPunchingFirst) {
  TLab lab;
  const TConnId a = lab.Add("a", "203.0.113.9");
  const TConnId b = lab.Add("b", "198.51.100.1");
  const TConnId c = lab.Add("c", "192.0.2.7");
  lab.Sync();
  const std::uint16_t probed = lab.ProbeOf(a);
  const std::uint16_t other = probed == lab.ports[b] ? lab.ports[c] : lab.ports[b];
  lab.plan.Named(a, other, lab.User(a).endpoint, kT0);
  lab.Settle();
  EXPECT_EQ(lab.plan.ClassOf(a), EClass::Pending);
  lab.plan.Named(a, probed, lab.User(a).endpoint, kT0 + 1s);
  lab.Settle(kT0 + 1s);
  EXPECT_EQ(lab.plan.ClassOf(a), EClass::Direct);
}

// What the relay saw naming a user, in order: its endpoint's punch to the probed port holds a
// Direct decision for kDirectEvidenceWait, a second port meanwhile (a symmetric router's own
// punch against a spoofer of its endpoint) makes it PerDestination, and once decided no other
// port changes it (a stranger on its address).
TEST(PathPlanTest, TheEndpointsPunchDecidesDirectAfterTheWaitUnlessASecondPortNamesTheUser) {
  struct TNamed {
    bool probed;         // to the probed port, else to another relay port
    bool from_endpoint;  // from the registered endpoint, else from another port of its address
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* what;
    std::vector<TNamed> named;
    std::chrono::milliseconds check_at;
    EClass cls;
  };
  const auto wait = kDirectEvidenceWait;
  const std::vector<Case> cases = {
      {"endpoint to the probed port, at the end of the wait",
       {{true, true, 0ms}},
       wait,
       EClass::Direct},
      {"endpoint to the probed port, before the wait ends",
       {{true, true, 0ms}},
       wait - 1ms,
       EClass::Pending},
      {"a repeated punch does not lengthen the wait",
       {{true, true, 0ms}, {true, true, 1s}},
       wait,
       EClass::Direct},
      {"endpoint to another relay port only", {{false, true, 0ms}}, 2 * wait, EClass::Pending},
      {"a second port to the probed port within the wait",
       {{true, true, 0ms}, {true, false, wait - 1ms}},
       2 * wait,
       EClass::PerDestination},
      {"a second port to another relay port within the wait",
       {{true, true, 0ms}, {false, false, 500ms}},
       2 * wait,
       EClass::PerDestination},
      {"a second port before the endpoint",
       {{false, false, 0ms}, {true, true, 100ms}},
       2 * wait,
       EClass::PerDestination},
      {"a second port once Direct",
       {{true, true, 0ms}, {true, false, wait}},
       2 * wait,
       EClass::Direct},
      {"the endpoint once PerDestination",
       {{true, false, 0ms}, {true, true, 100ms}, {false, true, 200ms}},
       2 * wait,
       EClass::PerDestination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TLab lab;
    const TConnId a = lab.Add("a", "203.0.113.9", 5000);
    const TConnId b = lab.Add("b", "198.51.100.1");
    lab.Add("c", "192.0.2.7");
    lab.Sync();
    const std::uint16_t probed = lab.ProbeOf(a);
    const std::uint16_t other = probed == lab.ports[b] ? lab.ports[b + 1] : lab.ports[b];
    for (const TNamed& n : c.named) {
      lab.plan.Expire(kT0 + n.at);
      const TEndpoint endpoint = lab.User(a).endpoint;
      lab.plan.Named(a, n.probed ? probed : other,
                     n.from_endpoint ? endpoint : TEndpoint{endpoint.address, 5001}, kT0 + n.at);
    }
    lab.plan.Expire(kT0 + c.check_at);
    EXPECT_EQ(lab.plan.ClassOf(a), c.cls);
  }
}

TEST(PathPlanTest, PairRulesAndTheViewsThatKeepSetsShared) {
  TLab lab;
  const TConnId cgn1 = lab.Add("cgn1", "100.64.7.7", 1000);
  const TConnId cgn2 = lab.Add("cgn2", "100.64.7.7", 2000);
  const TConnId far = lab.Add("far", "203.0.113.9");
  const TConnId near = lab.Add("near", "198.51.100.1");
  const TConnId host1 = lab.Add("host1", "127.0.0.1", 1000);
  const TConnId host2 = lab.Add("host2", "127.0.0.1", 2000);
  const TConnId noport = lab.Add("noport", "192.0.2.7", 22015, false);
  lab.Sync();
  for (const TConnId c : {cgn1, cgn2, far, near, host1, host2}) lab.PunchProbe(c);
  lab.Settle();

  const auto on_host = [&](TConnId c) { return c == host1 || c == host2; };
  // Why a pair is relayed though both routers let it go direct; null: direct.
  const auto relayed_because = [&](TConnId x, TConnId y) -> const char* {
    if (std::minmax(x, y) == std::minmax(cgn1, cgn2))
      return "one public address: no loopback to count on";
    if (x != noport && y != noport && on_host(x) != on_host(y))
      return "one on the server's host, the other not";
    return nullptr;
  };
  for (const auto& x : lab.listed)
    for (const auto& y : lab.listed) {
      if (x.conn == y.conn) continue;
      SCOPED_TRACE(x.id + " - " + y.id);
      const char* why = relayed_because(x.conn, y.conn);
      EXPECT_EQ(lab.plan.Direct(x.conn, y.conn), why == nullptr) << (why ? why : "");
      EXPECT_EQ(lab.plan.ListedDirect(lab.plan.ViewOf(x.conn), y.conn),
                lab.plan.Direct(x.conn, y.conn))
          << "the set agrees with the pair";
    }
  EXPECT_EQ(lab.plan.ViewOf(far), lab.plan.ViewOf(near)) << "addresses of their own share a view";
  EXPECT_EQ(lab.plan.ViewOf(cgn1), lab.plan.ViewOf(cgn2));
  EXPECT_EQ(lab.plan.ViewOf(host1), lab.plan.ViewOf(host2));
  const std::set<std::uint64_t> views = {lab.plan.ViewOf(far), lab.plan.ViewOf(cgn1),
                                         lab.plan.ViewOf(host1), lab.plan.ViewOf(noport)};
  EXPECT_EQ(views.size(), 4u);
}

// The status line counts pairs in one pass; every pair's own path is the truth it must match,
// with each class and each pair rule present.
TEST(PathPlanTest, PairCountsAgreeWithEachPairsPath) {
  TLab lab;
  const std::vector<TConnId> punched = {
      lab.Add("cgn1", "100.64.7.7", 1000), lab.Add("cgn2", "100.64.7.7", 2000),
      lab.Add("cgn3", "100.64.7.7", 3000), lab.Add("far", "203.0.113.9"),
      lab.Add("near", "198.51.100.1"),     lab.Add("host1", "127.0.0.1", 1000),
      lab.Add("host2", "127.0.0.1", 2000)};
  const TConnId per_destination = lab.Add("perdest", "192.0.2.1");
  lab.Add("pending", "192.0.2.2");
  lab.Add("noport", "192.0.2.7", 22015, false);
  lab.Sync();
  for (const TConnId c : punched) lab.PunchProbe(c);
  lab.PunchProbe(per_destination, TEndpoint{lab.User(per_destination).endpoint.address, 1});
  lab.Settle();
  ASSERT_EQ(lab.plan.ClassOf(per_destination), EClass::PerDestination);

  TPairCounts each;
  for (std::size_t i = 0; i < lab.listed.size(); ++i)
    for (std::size_t j = i + 1; j < lab.listed.size(); ++j)
      ++(lab.plan.Direct(lab.listed[i].conn, lab.listed[j].conn) ? each.direct : each.relayed);
  EXPECT_GT(each.direct, 0u);
  EXPECT_GT(each.relayed, 0u);
  EXPECT_EQ(lab.plan.Pairs(), each);
  EXPECT_EQ(TPathPlan(kLogInterval).Pairs(), TPairCounts{}) << "nobody listed";
}

TEST(PathPlanTest, AUserWhoseDatagramsNeverReachTheRelayGoesDirectAtTheBoundAndBackIfOneComes) {
  TLab lab;
  const TConnId a = lab.Add("a", "203.0.113.9");
  const TConnId b = lab.Add("b", "198.51.100.1");
  lab.Sync();
  lab.PunchProbe(b);
  lab.plan.Expire(kT0 + kRelayEvidenceWait - 1ms);
  EXPECT_EQ(lab.plan.ClassOf(a), EClass::Pending);
  EXPECT_EQ(lab.plan.NextExpiry(), kT0 + kRelayEvidenceWait);
  lab.plan.Expire(kT0 + kRelayEvidenceWait);
  EXPECT_EQ(lab.plan.ClassOf(a), EClass::NoRelay);
  EXPECT_TRUE(lab.plan.Direct(a, b)) << "never left without a path";
  EXPECT_EQ(lab.SetOf(a), "dd");

  // Its punch was only late: it is decided from it after all.
  lab.plan.Named(a, lab.ProbeOf(a), {lab.User(a).endpoint.address, 1}, kT0 + 4s);
  EXPECT_EQ(lab.plan.ClassOf(a), EClass::PerDestination);
  EXPECT_FALSE(lab.plan.Direct(a, b));

  // A user that did reach the relay is not taken for one that cannot.
  TLab other;
  const TConnId c = other.Add("c", "203.0.113.9");
  other.Add("d", "198.51.100.1");
  other.Sync();
  other.plan.Reached(c, other.ports[c], {Ip("203.0.113.9"), 22015}, kT0);
  other.plan.Expire(kT0 + kRelayEvidenceWait);
  EXPECT_EQ(other.plan.ClassOf(c), EClass::Pending);
}

TEST(PathPlanTest, ProbesComeFromPortsTheUserIsAboutToPunchAndAMoveDecidesAgain) {
  TLab lab;
  const TConnId a = lab.Add("a", "203.0.113.9");
  lab.Sync();
  EXPECT_TRUE(lab.probes.empty()) << "alone, it punches nobody";
  const TConnId b = lab.Add("b", "198.51.100.1");
  lab.Sync(kT0 + 1s);
  ASSERT_EQ(lab.probes.size(), 2u);
  EXPECT_EQ(lab.ProbeOf(a), lab.ports[b]) << "the newcomer's port is new to a";
  EXPECT_EQ(lab.ProbeOf(b), lab.ports[a]);
  lab.PunchProbe(a);
  lab.PunchProbe(b);
  lab.Settle();
  ASSERT_TRUE(lab.plan.Direct(a, b));
  lab.Sync(kT0 + 2s);
  EXPECT_TRUE(lab.probes.empty()) << "decided users are not probed again";

  lab.listed[0].endpoint.port = 30015;  // a's router moved it
  lab.Sync(kT0 + 3s);
  EXPECT_EQ(lab.plan.ClassOf(a), EClass::Pending);
  EXPECT_FALSE(lab.plan.Direct(a, b));
  ASSERT_EQ(lab.probes.size(), 1u) << "its set lists b at the relay again: probed from there";
  EXPECT_EQ(lab.ProbeOf(a), lab.ports[b]);
  const auto lines = lab.plan.TakeLines(kT0 + 3s);
  EXPECT_EQ(lines.back(), "path \"a\" - \"b\": relayed, \"a\" is decided again");

  // b leaves before a punched its port: the next newcomer's port probes a instead.
  lab.listed.erase(lab.listed.begin() + 1);
  lab.Sync(kT0 + 4s);
  EXPECT_TRUE(lab.probes.empty());
  const TConnId c = lab.Add("c", "192.0.2.7");
  lab.Sync(kT0 + 5s);
  EXPECT_EQ(lab.ProbeOf(a), lab.ports[c]);
}

TEST(PathPlanTest, TheRelayForwardsASwitchedPairForItsGraceOnly) {
  TLab lab;
  const TConnId a = lab.Add("a", "203.0.113.9");
  const TConnId b = lab.Add("b", "198.51.100.1");
  lab.Sync();
  EXPECT_TRUE(lab.plan.MayForward(a, b, kT0 + 1h)) << "relayed pairs always";
  lab.PunchProbe(a, {}, kT0 + 1s);
  lab.PunchProbe(b, {}, kT0 + 2s);
  const TTime decided = kT0 + 2s + kDirectEvidenceWait;
  lab.plan.Expire(decided);
  ASSERT_TRUE(lab.plan.Direct(a, b));
  EXPECT_TRUE(lab.plan.MayForward(a, b, decided + kDirectGrace - 1ms));
  EXPECT_FALSE(lab.plan.MayForward(b, a, decided + kDirectGrace));
}

TEST(PathPlanTest, PathLinesAreLoggedOnceEachUpToTheBoundThenSummed) {
  TLab lab;
  const TConnId alice = lab.Add("alice", "203.0.113.9");
  const TConnId bob = lab.Add("bob", "198.51.100.1");
  const TConnId carl = lab.Add("carl", "192.0.2.7");
  lab.Sync();
  lab.PunchProbe(alice);
  lab.PunchProbe(bob);
  lab.PunchProbe(carl, TEndpoint{lab.User(carl).endpoint.address, 999});
  lab.Settle();
  EXPECT_EQ(lab.plan.TakeLines(kT0),
            (std::vector<std::string>{
                "path \"carl\" - \"alice\": relayed, \"carl\"'s router gives each destination "
                "its own port",
                "path \"carl\" - \"bob\": relayed, \"carl\"'s router gives each destination its "
                "own port",
                "path \"bob\" - \"alice\": direct"}));
  lab.Sync(kT0 + 1s);
  EXPECT_TRUE(lab.plan.TakeLines(kT0 + 1s).empty()) << "nothing changed, nothing logged";

  // Users without relay ports are decided direct at once: more pairs than the bound.
  TLab many;
  for (int i = 0; i < 8; ++i)
    many.Add("u" + std::to_string(i), ("192.0.2." + std::to_string(i + 1)).c_str(), 22015, false);
  many.Sync();  // 28 pairs
  const auto lines = many.plan.TakeLines(kT0 + kLogInterval);
  ASSERT_EQ(lines.size(), kPathLinesPerInterval + 1);
  EXPECT_EQ(lines[0], "path \"u0\" - \"u1\": direct, \"u0\" has no relay port");
  EXPECT_TRUE(lines.back().starts_with("8 paths decided or changed, not logged one by one"))
      << lines.back();
}

}  // namespace

namespace {

bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace

// b's datagrams are lost for a few seconds after its login: it falls to NoRelay. With a peer
// that only the relay reaches it is relayed again after the retry wait, and after twice the
// wait each time nothing of it reaches the relay, up to the cap; with a Direct peer elsewhere it
// stays. A Direct peer behind b's own public address (one carrier-grade NAT, no NAT loopback)
// needs the relay as much.
TEST(PathPlanTest, AUserMovedOffTheRelayIsRelayedAgainAfterAGrowingWaitWhileAPeerNeedsTheRelay) {
  struct Case {
    const char* peer;
    const char* address;  // the peer's
    std::uint16_t port;   // its endpoint's
    int port_delta;       // of its punch against its endpoint
    bool retried;
  };
  for (const Case& c : {Case{"a port per destination", "203.0.113.9", 22015, 7, true},
                        Case{"one mapping", "203.0.113.9", 22015, 0, false},
                        Case{"one mapping, b's address", "198.51.100.1", 9530, 0, true}}) {
    SCOPED_TRACE(c.peer);
    TLab lab;
    const TConnId a = lab.Add("a", c.address, c.port);
    const TConnId b = lab.Add("b", "198.51.100.1");
    lab.Sync();
    lab.PunchProbe(a, TEndpoint{Ip(c.address), static_cast<std::uint16_t>(c.port + c.port_delta)});
    lab.Settle();
    TTime t = kT0 + kRelayEvidenceWait;
    lab.plan.Expire(t);
    ASSERT_EQ(lab.plan.ClassOf(b), EClass::NoRelay);
    ASSERT_TRUE(lab.plan.Direct(a, b));
    lab.plan.TakeChanged();
    lab.plan.TakeLines(t);
    lab.plan.Expire(t + kNoRelayRetryFirst - 1ms);
    EXPECT_EQ(lab.plan.ClassOf(b), EClass::NoRelay);
    lab.plan.Expire(t + kNoRelayRetryFirst);
    EXPECT_EQ(lab.plan.ClassOf(b), c.retried ? EClass::Pending : EClass::NoRelay);
    if (!c.retried) {
      EXPECT_FALSE(lab.plan.TakeChanged());
      continue;
    }
    EXPECT_FALSE(lab.plan.Direct(a, b));
    EXPECT_EQ(lab.SetOf(b), "rr");
    EXPECT_TRUE(lab.plan.TakeChanged());
    EXPECT_TRUE(HasLine(lab.plan.TakeLines(t + kNoRelayRetryFirst),
                        "path \"b\": decided again, relayed meanwhile: 10000 ms after"));
    t += kNoRelayRetryFirst;

    // Nothing reaches the relay yet: listed direct again at the evidence wait, each retry later.
    auto wait = kNoRelayRetryFirst;
    for (bool at_cap = false; !at_cap;) {
      at_cap = wait == kNoRelayRetryMax;
      lab.Sync(t);
      EXPECT_EQ(lab.ProbeOf(b), lab.ports[a]);
      t += kRelayEvidenceWait;
      lab.plan.Expire(t);
      ASSERT_EQ(lab.plan.ClassOf(b), EClass::NoRelay);
      wait = std::min(2 * wait, kNoRelayRetryMax);
      lab.plan.Expire(t + wait - 1ms);
      EXPECT_EQ(lab.plan.ClassOf(b), EClass::NoRelay) << wait.count();
      t += wait;
      lab.plan.Expire(t);
      ASSERT_EQ(lab.plan.ClassOf(b), EClass::Pending) << wait.count();
    }

    // The loss is over: its punch to the probed port decides it, relayed with a.
    lab.Sync(t);
    lab.plan.Reached(b, lab.ProbeOf(b), lab.User(b).endpoint, t);
    lab.plan.Expire(t + kRelayEvidenceWait);
    EXPECT_EQ(lab.plan.ClassOf(b), EClass::Direct);
    EXPECT_FALSE(lab.plan.Direct(a, b));

    // A datagram at a relay port of a user listed without the relay decides it again at once.
    TLab late;
    const TConnId x = late.Add("x", "203.0.113.9");
    late.Add("y", "198.51.100.1");
    late.Sync();
    late.plan.Expire(kT0 + kRelayEvidenceWait);
    ASSERT_EQ(late.plan.ClassOf(x), EClass::NoRelay);
    late.plan.Reached(x, late.ProbeOf(x), late.User(x).endpoint, kT0 + 5s);
    EXPECT_EQ(late.plan.ClassOf(x), EClass::Pending);
  }
}

// Our client's report that nothing arrives from a listed peer on the listed path: a direct pair
// is relayed again, by deciding again the user(s) whose class made it direct; a relayed pair is
// only logged; a user named that is not listed with the reporter changes nothing.
TEST(PathPlanTest, AReportOfASilentPathDecidesAgainTheUsersThatMadeThePairDirect) {
  using EReport = TPathPlan::EReport;
  struct Case {
    const char* pair;
    std::optional<int> a_punch, b_punch;  // port against the endpoint; none: nothing reached
    EReport report;
    EClass a_after, b_after;
  };
  const std::vector<Case> cases = {
      {"direct, a cannot reach the relay", std::nullopt, 0, EReport::DecidedAgain, EClass::Pending,
       EClass::Direct},
      {"direct, both Direct", 0, 0, EReport::DecidedAgain, EClass::Pending, EClass::Pending},
      {"relayed, b's router", 0, 7, EReport::Relayed, EClass::Direct, EClass::PerDestination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pair);
    TLab lab;
    const TConnId a = lab.Add("a", "203.0.113.9");
    const TConnId b = lab.Add("b", "198.51.100.1");
    lab.Sync();
    for (const auto& [user, punch] : {std::pair{a, c.a_punch}, std::pair{b, c.b_punch}}) {
      TEndpoint from = lab.User(user).endpoint;
      from.port = static_cast<std::uint16_t>(from.port + punch.value_or(0));
      if (punch) lab.PunchProbe(user, from);
    }
    lab.Settle();
    const TTime t = kT0 + kRelayEvidenceWait;
    lab.plan.Expire(t);
    lab.plan.TakeChanged();
    lab.plan.TakeLines(t);
    const bool was_direct = lab.plan.Direct(a, b);
    EXPECT_EQ(lab.plan.Reported(a, "b", t), c.report);
    EXPECT_EQ(lab.plan.ClassOf(a), c.a_after);
    EXPECT_EQ(lab.plan.ClassOf(b), c.b_after);
    EXPECT_FALSE(lab.plan.Direct(a, b));
    EXPECT_EQ(lab.plan.TakeChanged(), was_direct);
    EXPECT_TRUE(HasLine(lab.plan.TakeLines(t), was_direct ? "decided again, relayed meanwhile: "
                                                            "\"a\" reports that nothing arrives "
                                                            "on the direct path from \"b\""
                                                          : "\"a\" reports that nothing arrives "
                                                            "from \"b\""));
    if (!was_direct) {  // one client's reports of a relayed pair: a line per report interval
      EXPECT_EQ(lab.plan.Reported(a, "b", t + kReportInterval - 1ms), EReport::Relayed);
      EXPECT_FALSE(HasLine(lab.plan.TakeLines(t + kReportInterval - 1ms), "reports that"));
      lab.plan.Reported(a, "b", t + kReportInterval);
      EXPECT_TRUE(HasLine(lab.plan.TakeLines(t + kReportInterval), "reports that"));
    }
    for (const auto& [reporter, peer] :
         {std::pair<TConnId, const char*>{a, "zed"}, {a, "a"}, {99, "b"}})
      EXPECT_EQ(lab.plan.Reported(reporter, peer, t), EReport::Ignored) << peer;
  }
}

// A Direct pair reported: relayed, not probed until the reprobe wait (its old evidence would
// decide it at once), direct again on the evidence a probe brings, and decided again by
// reports at most once per report interval.
TEST(PathPlanTest, AReportedDirectUserIsProbedAgainAfterTheReprobeWaitAndReportsAreBounded) {
  using EReport = TPathPlan::EReport;
  TLab lab;
  const TConnId a = lab.Add("a", "203.0.113.9");
  const TConnId b = lab.Add("b", "198.51.100.1");
  lab.Sync();
  lab.PunchProbe(a);
  lab.PunchProbe(b);
  lab.Settle();
  ASSERT_TRUE(lab.plan.Direct(a, b));
  const TTime reported = kT0 + 5s;
  ASSERT_EQ(lab.plan.Reported(b, "a", reported), EReport::DecidedAgain);
  lab.Sync(reported);
  EXPECT_TRUE(lab.probes.empty()) << "held until the reprobe";
  // Their keepalives to the relay ports: they reach it, which is no evidence without a probe.
  for (const TConnId u : {a, b})
    lab.plan.Reached(u, lab.ports[u == a ? b : a], lab.User(u).endpoint, reported + 1s);
  lab.plan.Expire(reported + kReprobeFirst - 1ms);
  EXPECT_FALSE(lab.plan.Direct(a, b));
  EXPECT_FALSE(lab.plan.TakeChanged());
  lab.plan.Expire(reported + kReprobeFirst);
  EXPECT_TRUE(lab.plan.TakeChanged()) << "the next round sends the probes";
  const TTime probed = reported + kReprobeFirst;
  lab.Sync(probed);
  ASSERT_EQ(lab.probes.size(), 2u);
  for (const TConnId u : {a, b})
    lab.plan.Reached(u, lab.ProbeOf(u), lab.User(u).endpoint, probed + 1s);
  lab.plan.Expire(probed + 1s + kDirectEvidenceWait);
  ASSERT_TRUE(lab.plan.Direct(a, b));

  EXPECT_EQ(lab.plan.Reported(a, "b", reported + kReportInterval - 1ms), EReport::TooSoon);
  EXPECT_TRUE(lab.plan.Direct(a, b));
  EXPECT_EQ(lab.plan.Reported(a, "b", reported + kReportInterval), EReport::DecidedAgain);
  EXPECT_FALSE(lab.plan.Direct(a, b));
}

// Home/home, direct; a's router gives it a new port. The move's Sync probes a at once, and its
// punch at the probed port decides it Direct again also on a path the relay already knew (the
// table moves a user's mappings with it, so that punch teaches nothing and is never Named:
// taken only from Named, it left a relayed for the session).
TEST(PathPlanTest, AfterARebindingTheEndpointsDatagramAtTheProbedPortDecidesDirectAgain) {
  TLab lab;
  const TConnId a = lab.Add("a", "203.0.113.9");
  const TConnId b = lab.Add("b", "198.51.100.1");
  lab.Sync();
  lab.PunchProbe(a);
  lab.PunchProbe(b);
  lab.Settle();
  ASSERT_TRUE(lab.plan.Direct(a, b));
  lab.listed[0].endpoint.port = 30015;
  const TTime moved = kT0 + 10s;
  lab.Sync(moved);
  ASSERT_EQ(lab.plan.ClassOf(a), EClass::Pending);
  lab.plan.Reached(a, lab.ProbeOf(a), lab.User(a).endpoint, moved + 100ms);
  lab.plan.Expire(moved + 100ms + kDirectEvidenceWait - 1ms);
  EXPECT_FALSE(lab.plan.Direct(a, b));
  lab.plan.Expire(moved + 100ms + kDirectEvidenceWait);
  EXPECT_TRUE(lab.plan.Direct(a, b));
  EXPECT_TRUE(lab.plan.MayForward(a, b, moved + 100ms + kDirectEvidenceWait))
      << "the relay still forwards for the grace";
}

// The move's probe showed another port (a clash, or a router that now gives each destination
// its own): a is relayed and probed again after the reprobe wait, the relay carrying its chat
// meanwhile; the wait doubles each time up to the cap; evidence from its endpoint at the probed
// port (its keepalive) takes the pair direct again.
TEST(PathPlanTest, AUserDirectBeforeThatEndsPerDestinationIsProbedAgainAtAGrowingWait) {
  TLab lab;
  const TConnId a = lab.Add("a", "203.0.113.9");
  const TConnId b = lab.Add("b", "198.51.100.1");
  lab.Sync();
  lab.PunchProbe(a);
  lab.PunchProbe(b);
  lab.Settle();
  lab.listed[0].endpoint.port = 30015;
  TTime t = kT0 + 10s;
  lab.Sync(t);
  auto wait = kReprobeFirst;
  for (bool at_cap = false; !at_cap;) {
    at_cap = wait == kReprobeMax;
    lab.plan.Named(a, lab.ProbeOf(a), {lab.User(a).endpoint.address, 30099}, t);
    ASSERT_EQ(lab.plan.ClassOf(a), EClass::PerDestination);
    EXPECT_TRUE(lab.plan.MayForward(a, b, t));
    lab.plan.Expire(t + wait - 1ms);
    EXPECT_EQ(lab.plan.ClassOf(a), EClass::PerDestination) << wait.count();
    t += wait;
    lab.plan.Expire(t);
    ASSERT_EQ(lab.plan.ClassOf(a), EClass::Pending) << wait.count();
    EXPECT_FALSE(lab.plan.Direct(a, b));
    EXPECT_TRUE(lab.plan.TakeChanged());
    lab.Sync(t);
    EXPECT_EQ(lab.ProbeOf(a), lab.ports[b]) << "from a port it keeps open";
    wait = std::min(2 * wait, kReprobeMax);
  }
  // Its keepalive, within 16 s of the probe, from its endpoint.
  lab.plan.Reached(a, lab.ProbeOf(a), lab.User(a).endpoint, t + 15s);
  lab.plan.Expire(t + 15s + kDirectEvidenceWait);
  EXPECT_TRUE(lab.plan.Direct(a, b));
  EXPECT_TRUE(lab.plan.MayForward(b, a, t + 15s + kDirectEvidenceWait));
  EXPECT_FALSE(lab.plan.MayForward(b, a, t + 15s + kDirectEvidenceWait + kDirectGrace));
}
