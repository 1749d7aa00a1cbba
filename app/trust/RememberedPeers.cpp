/*
 * Turns a map of peer ids into a text file and back: a header, then one line per peer with id,
 * key, date and mark. Load takes the file whole or refuses it whole, so a damaged entry cannot
 * quietly become an unknown peer. Find and Put work in memory alone, and a change reaches the disk
 * when the caller runs Save.
 */
#include "RememberedPeers.h"

#include <sstream>
#include <utility>

#include "DataFolder.h"
#include "PrivateFile.h"

namespace {

constexpr std::string_view kHeader = "p2p-client peers 1";
constexpr std::string_view kVerified = "verified";
constexpr std::string_view kUnverified = "unverified";
// A line: the id in hex (at most 20), the key in hex (64), the date (10) and the mark (10),
// with their blanks and newline.
constexpr std::size_t kLineBytes = 20 + 1 + 64 + 1 + 10 + 1 + 10 + 1;
// 18 header bytes, a newline and 10,000 lines of 108 bytes: 1,080,019 in all.
constexpr std::size_t kMaxFileBytes = kHeader.size() + 1 + kMaxRememberedPeers * kLineBytes;

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    // A plain char may be negative, and the shift would then index before kDigits.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Reads back what Hex writes, lowercase only: "4a" gives 4 * 16 + 10 = 74, while "4A" or an odd
// length gives nullopt. Empty input gives an empty string, so Load checks for an empty id itself.
std::optional<std::string> Unhex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    out += static_cast<char>(value);
  }
  return out;
}

bool IsDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

TPeersLoad TRememberedPeers::Load(const std::string& folder, const std::string& own_id) {
  TPeersLoad out;
  TRememberedPeers peers;
  peers.path_ = folder + "/" + PeersFileName(own_id);
  const auto refused = [&](const std::string& why) {
    out.log_line =
        "Private chat is off: the remembered peers in " + peers.path_ + " are refused: " + why;
    return std::move(out);
  };
  const TPrivateFileRead read = ReadPrivateFile(peers.path_, kMaxFileBytes);
  // The list keeps its path, so the first Save has somewhere to write.
  if (read.status == EPrivateFile::Missing) {
    out.peers.emplace(std::move(peers));
    return out;
  }
  if (read.status != EPrivateFile::Read) return refused(PrivateFileFaultText(read));
  std::istringstream in(read.bytes);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return refused("it is no list of peers");
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id_hex, key_hex, date, mark, rest;
    fields >> id_hex >> key_hex >> date >> mark;
    const auto id = Unhex(id_hex);
    const auto key = Unhex(key_hex);
    // Missing fields stay empty and fail these checks, so a blank line is refused too; a fifth
    // word, a repeated id or a line past the bound also refuses the file.
    if (!id || id->empty() || !key || key->size() != kIdentityKeyBytes || !IsDate(date) ||
        (mark != kVerified && mark != kUnverified) || (fields >> rest) ||
        peers.peers_.count(*id) != 0 || peers.peers_.size() >= kMaxRememberedPeers)
      return refused("a line is broken: " + line.substr(0, kLineBytes));
    TRememberedPeer peer;
    std::copy(key->begin(), key->end(), peer.key.begin());
    peer.first_seen = date;
    peer.verified = mark == kVerified;
    peers.peers_.emplace(*id, std::move(peer));
  }
  out.peers.emplace(std::move(peers));
  return out;
}

const TRememberedPeer* TRememberedPeers::Find(const std::string& id) const {
  const auto it = peers_.find(id);
  return it == peers_.end() ? nullptr : &it->second;
}

bool TRememberedPeers::Put(const std::string& id, const TRememberedPeer& peer) {
  // The bound holds back new ids only: a peer already listed can still change its key or mark when
  // the list is full.
  if (peers_.count(id) == 0 && peers_.size() >= kMaxRememberedPeers) return false;
  peers_[id] = peer;
  return true;
}

std::string TRememberedPeers::Save() const {
  // A list kept in memory has nothing to write, which counts as success.
  if (path_.empty()) return {};
  std::string text(kHeader);
  text += '\n';
  for (const auto& [id, peer] : peers_) {
    text += Hex(id) + ' ' +
            Hex(std::string_view(reinterpret_cast<const char*>(peer.key.data()), peer.key.size())) +
            ' ' + peer.first_seen + ' ' + std::string(peer.verified ? kVerified : kUnverified) +
            '\n';
  }
  return WritePrivateFile(path_, text);
}
