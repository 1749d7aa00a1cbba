/*
 * Packs a message's form, number and floor ahead of its text, and unpacks them again.
 */
#include "NumberedMessage.h"

#include "LittleEndian.h"

std::string EncodeNumbered(EMessageForm form, std::uint64_t number, std::uint64_t floor,
                           std::string_view text) {
  std::string body(1, static_cast<char>(form));
  PutU64(body, number);
  PutU64(body, floor);
  body += text;
  return body;
}

std::optional<TNumbered> DecodeNumbered(std::string_view body) {
  // The size is tested first so that body[0] exists; exactly 17 bytes decode to an empty text.
  if (body.size() < kNumberedFields || !KnownMessageForm(body[0])) return std::nullopt;
  TNumbered out;
  out.form = static_cast<EMessageForm>(body[0]);
  out.number = GetU64(body.substr(1));
  out.floor = GetU64(body.substr(9));
  out.text = body.substr(kNumberedFields);
  return out;
}
