/*
 * Turns the lines of each server set into rows that mirror the window's list, and indexes those
 * rows by user id and by punched endpoint. Apply rebuilds rows and indexes together through Empty;
 * between sets, Roam moves a single row to another endpoint. Channel lookups go through an index
 * to a row and then ask the private chat. The known senders are only added to here, so Empty
 * leaves them in place.
 */
#include "PeerTable.h"

#include <arpa/inet.h>

#include "ConnInfoSet.h"
#include "HostResolve.h"
#include "VisibleText.h"

TPeerTable::TPeerTable(TWindowOps& window, TDatagramSocket& socket, const TPrivateChat& chat)
    : window_(window), socket_(socket), chat_(chat) {}

void TPeerTable::Empty() {
  window_.ClearUsers();
  rows_.assign(MAX_PEERS, TPeerClient{});
  row_of_id_.clear();
  row_of_endpoint_.clear();
}

void TPeerTable::Apply(const std::vector<std::string>& lines, const std::string& own_id,
                       const std::function<void(std::size_t row)>& listed) {
  // The server sends a set whenever anyone's entry changes: the selection must survive it.
  std::optional<TPeerClient> selected;
  // Copied by value, because Empty overwrites the rows before the selected id is compared.
  if (const int row = window_.SelectedUser();
      row >= 0 && static_cast<std::size_t>(row) < rows_.size())
    selected = rows_[static_cast<std::size_t>(row)];
  Empty();
  // Only whole groups of three are read: with 7 lines, k takes 0 and 3 and the last line is
  // ignored.
  for (std::size_t k = 0; k + 2 < lines.size(); k += 3) {
    if (lines[k] == own_id) continue;  // our own entry, by its exact bytes
    const auto i = static_cast<std::size_t>(window_.AddUser(EscapeBidiControls(lines[k])));
    if (i >= rows_.size()) rows_.resize(i + 1);
    TPeerClient& peer = rows_[i];
    peer.UserID = lines[k];
    peer.Host = lines[k + 1];
    peer.Port = StrToInt32(lines[k + 2]);
    if (selected && peer.UserID == selected->UserID) {
      window_.SelectUser(static_cast<int>(i));  // its first row, if the set lists it twice
      selected.reset();
    }
    peer.Punched = socket_.Locate(peer.Host, peer.Port);
    known_.Add(*peer.Punched);
    // An id on rows 2 and 5 stays mapped to 2, since try_emplace leaves an existing entry alone.
    row_of_id_.try_emplace(peer.UserID, i);
    row_of_endpoint_.try_emplace(EndpointKey(*peer.Punched), i);
    // Runs last, so the callback finds the endpoint resolved and both indexes filled.
    listed(i);
  }
}

std::unordered_map<std::string, TUdpEndpoint> TPeerTable::Endpoints() const {
  std::unordered_map<std::string, TUdpEndpoint> at;
  for (const auto& [id, row] : row_of_id_)
    if (rows_[row].Punched) at.emplace(id, *rows_[row].Punched);
  return at;
}

TPrivateChannel* TPeerTable::ChannelOf(const TPeerClient& peer) const {
  if (peer.Host.empty()) return nullptr;
  return chat_.ChannelOf(peer.UserID);
}

std::optional<std::size_t> TPeerTable::RowOf(const std::string& id) const {
  const auto it = row_of_id_.find(id);
  if (it == row_of_id_.end()) return std::nullopt;
  return it->second;
}

TPrivateChannel* TPeerTable::ChannelAt(const TUdpEndpoint& to) const {
  const auto it = row_of_endpoint_.find(EndpointKey(to));
  return it == row_of_endpoint_.end() ? nullptr : ChannelOf(rows_[it->second]);
}

TChannelLookup TPeerTable::ListedChannels() const {
  // Captures the table itself, so the lookup follows later sets and must not outlive the table.
  return [this](std::string_view id) -> TPrivateChannel* {
    const auto it = row_of_id_.find(std::string(id));
    return it == row_of_id_.end() ? nullptr : ChannelOf(rows_[it->second]);
  };
}

std::optional<TUdpEndpoint> TPeerTable::ListedAt(TPrivateChannel* channel,
                                                 const std::string& id) const {
  const auto it = row_of_id_.find(id);
  if (it == row_of_id_.end() || ChannelOf(rows_[it->second]) != channel) return std::nullopt;
  return rows_[it->second].Punched;
}

void TPeerTable::Roam(std::size_t row, const TUdpEndpoint& to) {
  TPeerClient& peer = rows_[row];
  // The row must already have a punched endpoint; it is copied before being overwritten, as the
  // old index key is built from it.
  const TUdpEndpoint from = *peer.Punched;
  in_addr address{};
  address.s_addr = htonl(to.Address);
  peer.Host = FormatIPv4(address);
  peer.Port = to.Port;
  peer.Punched = to;
  known_.Add(to);
  // Another row may own the old endpoint's entry: if rows 1 and 4 share it, moving row 4 must
  // leave row 1's entry.
  if (const auto it = row_of_endpoint_.find(EndpointKey(from));
      it != row_of_endpoint_.end() && it->second == row)
    row_of_endpoint_.erase(it);
  row_of_endpoint_.try_emplace(EndpointKey(to), row);
}

bool TPeerTable::IsKnownSender(const TUdpEndpoint& from) const {
  if (AtServer(from)) return true;
  return known_.Contains(from);
}
