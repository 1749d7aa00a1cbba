/*
 * Keeps each connection's offer and answer, and a second map from id to key that serves the keys
 * frames. Offer must come before Answer; a recorded key enters both maps, and Forget takes it out
 * of both. The generation moves with each of these two changes, so a caller can tell when a built
 * frame is out of date.
 */
#include "PrivateKeys.h"

#include <vector>

void TPrivateKeys::Offer(TConnId conn, const std::string& id, const TRelaySecret& secret) {
  by_conn_[conn] = TEntry{id, secret, std::nullopt};
}

TPrivateKeys::EAnswer TPrivateKeys::Answer(TConnId conn, std::string_view payload) {
  const auto it = by_conn_.find(conn);
  if (it == by_conn_.end()) return EAnswer::NotOffered;
  // Checked before the payload is read, so even a broken second answer gives Again.
  if (it->second.key) return EAnswer::Again;
  const TKeyRead read = ReadPrivateKey(payload);
  if (read.status != EPrivateFrame::Read) return EAnswer::Broken;
  it->second.key = read.signed_key;
  by_id_[it->second.id] = read.signed_key;
  ++generation_;
  return EAnswer::Recorded;
}

bool TPrivateKeys::Answered(TConnId conn) const {
  const auto it = by_conn_.find(conn);
  return it != by_conn_.end() && it->second.key;
}

std::string TPrivateKeys::IdOf(TConnId conn) const {
  const auto it = by_conn_.find(conn);
  return it == by_conn_.end() ? std::string() : it->second.id;
}

std::optional<TRelaySecret> TPrivateKeys::SecretOf(TConnId conn) const {
  const auto it = by_conn_.find(conn);
  if (it == by_conn_.end()) return std::nullopt;
  return it->second.secret;
}

bool TPrivateKeys::Forget(TConnId conn) {
  const auto it = by_conn_.find(conn);
  if (it == by_conn_.end()) return false;
  const bool answered = it->second.key.has_value();
  // Without an answer no key was ever in by_id_, so the generation stays and built frames remain
  // valid.
  if (answered) {
    by_id_.erase(it->second.id);
    ++generation_;
  }
  by_conn_.erase(it);
  return answered;
}

std::string TPrivateKeys::KeysPayloadFor(std::string_view set_text) const {
  std::vector<TPeerKey> keys;
  // Each listed user is three lines: id, host, port.
  std::size_t at = 0;
  // Counts groups, not keys found: users who never answered use up the limit too.
  for (std::size_t group = 0; group < kMaxPrivateKeys && at < set_text.size(); ++group) {
    const std::size_t id_end = set_text.find("\r\n", at);
    if (id_end == std::string_view::npos) break;
    const std::string id(set_text.substr(at, id_end - at));
    // Looked up before host and port are skipped, so an id counts even if its group is cut short
    // after it.
    if (const auto key = by_id_.find(id); key != by_id_.end()) keys.push_back({id, key->second});
    at = id_end + 2;
    // For "ann", "host", "5000", each ended by CRLF, at goes from 5 to 11 to 17, the start of the
    // next group.
    for (int line = 0; line < 2 && at != std::string_view::npos; ++line) {
      const std::size_t end = set_text.find("\r\n", at);
      at = end == std::string_view::npos ? end : end + 2;
    }
    if (at == std::string_view::npos) break;
  }
  // Every id here was accepted by the login, and a set lists an id once: the payload is
  // always built. Should it not be, an empty list names nobody rather than a wrong key.
  return PrivateKeysPayload(keys).value_or(PrivateKeysPayload({}).value_or(std::string()));
}
