#include "SetDistribution.h"

#include <map>
#include <memory>
#include <utility>

#include "Wire.h"
#include "uP2PCommon.h"

namespace {

// While a set is written to many connections, registrations keep arriving; reading them after
// every this many connections keeps the UDP buffer far from full (a set of 3,000 users written
// to 64 connections takes a few milliseconds).
constexpr std::size_t kConnectionsPerUdpRead = 64;

}  // namespace

TSetDistribution::TSetDistribution(TEventLoop& loop, TClientSessions& sessions, TRegistry& registry,
                                   const TSetSettings& settings,
                                   std::function<void()> read_registrations)
    : sessions_(sessions),
      registry_(registry),
      settings_(settings),
      read_registrations_(std::move(read_registrations)),
      pacer_(settings.set_interval),
      budgets_(settings.set_bytes_per_second, settings.set_byte_burst) {
  // Wakes the loop when a set or a held one may go; the turn's end sends it.
  loop.AddTimer(
      [this]() -> std::optional<TClock::time_point> {
        const auto paced = pacer_.NextDue(registry_.Unregistered() > 0);
        const auto budget = budgets_.NextDue();
        if (paced && budget) return std::min(*paced, *budget);
        return paced ? paced : budget;
      },
      [](TClock::time_point) {});
  loop.AddTurnEnd([this] { SendSets(); });
  // After the new sets, which go in place of a held one whose connection may send again.
  loop.AddTurnEnd([this] { SendHeldSets(TClock::now()); });
  sessions_.OnLeft([this](TConnId id) {
    budgets_.Forget(id);
    states_.erase(id);
  });
}

// A set's text is shared by every recipient that sees the same list.
void TSetDistribution::SendSets() {
  const auto now = TClock::now();
  // A pair's path that changed (auto) changes the sets as a registration does.
  const bool registry_changed = registry_.TakeChanged();
  const bool paths_changed = relay_ && relay_->TakeChanged();
  if (registry_changed || paths_changed) pacer_.Changed(now);
  if (!pacer_.Due(now, registry_.Unregistered() > 0)) return;
  // Registrations that are already waiting go into this set rather than the next one.
  read_registrations_();
  registry_.TakeChanged();
  pacer_.Sent(TClock::now());
  std::vector<TListedUser> listed = registry_.ListedUsers();
  if (relay_) RefuseWithoutPort(relay_->Sync(listed), listed);
  NoteEndpoints(listed);
  // Built once per address written in the set (one in direct mode) and view of the recipient
  // (auto: see TPathPlan::ViewOf), and shared: each connection keeps only its position in it.
  std::map<std::pair<std::uint32_t, std::uint64_t>, TFrameBytes> frames;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && i % kConnectionsPerUdpRead == 0) read_registrations_();
    const TConnId id = listed[i].conn;
    const TConnection* conn = sessions_.Find(id);
    if (!conn) continue;
    TSetState& state = states_[id];
    if (!state.address)
      state.address = relay_ ? relay_->SetAddressFor(conn->Fd()) : std::optional<std::uint32_t>(0);
    const std::optional<std::uint32_t> address = state.address;
    if (!address) continue;
    const std::uint64_t view = relay_ ? relay_->ViewOf(id) : 0;
    auto frame = frames.find({*address, view});
    if (frame == frames.end())
      frame = frames
                  .emplace(std::pair{*address, view},
                           std::make_shared<const std::string>(
                               ServerFrame(CMD_CONN_INFO_SET, SetTextAt(listed, *address, view))))
                  .first;
    // The same set already waits for the budget: it goes out after any move counted so far.
    if (state.held_set && *state.held_set == *frame->second) continue;
    // A set the client already has would only make it rebuild its list (and lose the user's
    // selection): paths that change while the text stays (auto), a burst that ends as it began.
    // A set held back since is stale then.
    if (state.last_set && *state.last_set == *frame->second &&
        state.last_set_endpoints == endpoints_generation_) {
      state.held_set.reset();
      continue;
    }
    OfferSet(id, state, frame->second, now);
  }
  // Changes made on the way (registrations read, slow readers dropped) go into the next set.
  if (registry_.TakeChanged()) pacer_.Changed(TClock::now());
}

// all promises that no user sees another's address: a user who can get no relay port is not
// listed at its own endpoint but refused, and told why. Left waiting unlisted instead, it would
// see an empty list and take the server for broken; refused, it knows to come back later.
void TSetDistribution::RefuseWithoutPort(const std::vector<TRelay::TNoPort>& refused,
                                         std::vector<TListedUser>& listed) {
  if (refused.empty()) return;
  std::unordered_map<TConnId, TRelayTable::EOpen> why;
  for (const TRelay::TNoPort& r : refused) why.emplace(r.user, r.why);
  for (const TListedUser& u : listed) {
    const auto w = why.find(u.conn);
    if (w == why.end() || !sessions_.Has(u.conn)) continue;
    std::string reason;
    std::string_view told;
    if (w->second == TRelayTable::EOpen::AddressFull) {
      reason = Quoted(u.id) + " gets no relay port: its address holds " +
               std::to_string(settings_.relay_ports_per_address) +
               ", the most one address may hold";
      told = "your address holds all the relay ports it may";
    } else {
      reason = "no relay port of " + std::to_string(settings_.relay_first_port) + "-" +
               std::to_string(settings_.relay_last_port) + " can be had for " + Quoted(u.id);
      told = "the relay has no free port";
    }
    sessions_.Expel(u.conn, reason, told);
  }
  std::erase_if(listed, [&](const TListedUser& u) { return why.contains(u.conn); });
}

void TSetDistribution::NoteEndpoints(const std::vector<TListedUser>& listed) {
  bool moved = false;
  std::unordered_map<TConnId, TEndpoint> now;
  now.reserve(listed.size());
  for (const TListedUser& u : listed) {
    const auto before = listed_endpoints_.find(u.conn);
    moved = moved || (before != listed_endpoints_.end() && before->second != u.endpoint);
    now.emplace(u.conn, u.endpoint);
  }
  listed_endpoints_ = std::move(now);
  if (moved) ++endpoints_generation_;
}

std::string TSetDistribution::SetTextAt(const std::vector<TListedUser>& listed,
                                        std::uint32_t address, std::uint64_t view) const {
  return relay_ ? relay_->SetText(listed, address, view) : registry_.SetText();
}
