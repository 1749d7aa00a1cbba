// A numbered message as it travels sealed in a private datagram of kind Numbered:
//
//   form (1) | number (8, LE) | floor (8, LE) | text
//
// number is its place in the pair's sequence, floor the sender's lowest unsettled number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "PrivateDatagram.h"

// A numbered message's form, number and floor.
inline constexpr std::size_t kNumberedFields = 1 + 16;
// The longest text a sender with an id of id_size bytes can send numbered in one datagram
// (8,123 bytes for a 10-byte id).
constexpr std::size_t MaxNumberedText(std::size_t id_size) {
  return MaxPrivateBody(id_size) - kNumberedFields;
}

struct TNumbered {
  EMessageForm form = EMessageForm::ToOne;
  std::uint64_t number = 0;
  std::uint64_t floor = 0;
  std::string text;
};

std::string EncodeNumbered(EMessageForm form, std::uint64_t number, std::uint64_t floor,
                           std::string_view text);
// Nothing when the body breaks the layout: shorter than the fields, or a form we do not know.
std::optional<TNumbered> DecodeNumbered(std::string_view body);
