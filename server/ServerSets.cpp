// The sets of TRendezvousServer: when they go out, and their text (shared by every recipient
// that sees the same list).
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "RendezvousServer.h"
#include "Wire.h"
#include "uP2PCommon.h"

namespace {

// While a set is written to many connections, registrations keep arriving; reading them after
// every this many connections keeps the UDP buffer far from full (a set of 3,000 users written
// to 64 connections takes a few milliseconds).
constexpr std::size_t kConnectionsPerUdpRead = 64;

}  // namespace

void TRendezvousServer::SendSets() {
  const auto now = TClock::now();
  // A pair's path that changed (auto) changes the sets as a registration does.
  if (registry_.TakeChanged() | (relay_ && relay_->TakeChanged())) pacer_.Changed(now);
  if (!pacer_.Due(now, registry_.Unregistered() > 0)) return;
  // Registrations that are already waiting go into this set rather than the next one.
  ReceiveDatagrams();
  registry_.TakeChanged();
  pacer_.Sent(TClock::now());
  const std::vector<TListedUser> listed = registry_.ListedUsers();
  // A changed endpoint is sent even when the set's text stays (relay mode): its clients must
  // punch again.
  if (relay_) relay_->Sync(listed);
  // Built once per address written in the set (one in direct mode) and view of the recipient
  // (auto: see TPathPlan::ViewOf), and shared: each connection keeps only its position in it.
  std::map<std::pair<std::uint32_t, std::uint64_t>, TFrameBytes> frames;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && i % kConnectionsPerUdpRead == 0) ReceiveDatagrams();
    const auto it = conns_.find(listed[i].conn);
    if (it == conns_.end()) continue;
    TConnection& conn = it->second;
    if (!conn.set_address)
      conn.set_address =
          relay_ ? relay_->SetAddressFor(conn.Fd()) : std::optional<std::uint32_t>(0);
    const std::optional<std::uint32_t> address = conn.set_address;
    if (!address) continue;
    const std::uint64_t view = relay_ ? relay_->ViewOf(listed[i].conn) : 0;
    auto frame = frames.find({*address, view});
    if (frame == frames.end())
      frame = frames
                  .emplace(std::pair{*address, view},
                           std::make_shared<const std::string>(
                               ServerFrame(CMD_CONN_INFO_SET, SetTextAt(listed, *address, view))))
                  .first;
    SendSetToClient(listed[i].conn, it->second, frame->second);
  }
  // Changes made on the way (registrations read, slow readers dropped) go into the next set.
  if (registry_.TakeChanged()) pacer_.Changed(TClock::now());
}

std::string TRendezvousServer::SetTextAt(const std::vector<TListedUser>& listed,
                                         std::uint32_t address, std::uint64_t view) const {
  return relay_ ? relay_->SetText(listed, address, view) : registry_.SetText();
}
