// The sets of TRendezvousServer: when they go out, and their text (shared by every recipient
// that sees the same list).
#include <memory>
#include <unordered_map>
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
  if (registry_.TakeChanged()) pacer_.Changed(now);
  if (!pacer_.Due(now, registry_.Unregistered() > 0)) return;
  // Registrations that are already waiting go into this set rather than the next one.
  ReceiveDatagrams();
  registry_.TakeChanged();
  pacer_.Sent(TClock::now());
  const std::vector<TListedUser> listed = registry_.ListedUsers();
  // A changed endpoint is sent even when the set's text stays (relay mode): its clients must
  // punch again.
  if (relay_) relay_->Sync(listed);
  // Built once per address written in the set (one in direct mode) and shared: each connection
  // keeps only its position in it.
  std::unordered_map<std::uint32_t, TFrameBytes> frames;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (i > 0 && i % kConnectionsPerUdpRead == 0) ReceiveDatagrams();
    const auto it = conns_.find(listed[i].conn);
    if (it == conns_.end()) continue;
    const std::optional<std::uint32_t> address =
        relay_ ? relay_->SetAddressFor(it->second.Fd()) : std::optional<std::uint32_t>(0);
    if (!address) continue;
    auto frame = frames.find(*address);
    if (frame == frames.end())
      frame = frames
                  .emplace(*address, std::make_shared<const std::string>(ServerFrame(
                                         CMD_CONN_INFO_SET, SetTextAt(listed, *address))))
                  .first;
    SendSetToClient(listed[i].conn, it->second, frame->second);
  }
  // Changes made on the way (registrations read, slow readers dropped) go into the next set.
  if (registry_.TakeChanged()) pacer_.Changed(TClock::now());
}

std::string TRendezvousServer::SetTextAt(const std::vector<TListedUser>& listed,
                                         std::uint32_t address) const {
  return relay_ ? relay_->SetText(listed, address) : registry_.SetText();
}
