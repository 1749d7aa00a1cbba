// The server's reading of a registration datagram from anyone on the network. The input is the
// datagram: the id taken from it is compared with a plain reading of the format, and its quoted
// form for the log must be one printable line that reads back to the exact bytes.
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "Wire.h"

namespace {

std::optional<std::string_view> ReferenceId(std::string_view d) {
  if (d.size() < 4 || d[0] != '$' || d[1] != '2' || d[2] != '0' || d[3] != ',') return std::nullopt;
  return d.substr(4);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes a quoted text stands for, or nothing when it is not well formed.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    const auto b = static_cast<unsigned char>(q[i]);
    if (b < 0x20 || b > 0x7e || q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    if (q[i] == '\\' || q[i] == '"') {
      out += q[i];
    } else if (q[i] == 'x' && i + 2 < q.size() && HexValue(q[i + 1]) >= 0 &&
               HexValue(q[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(q[i + 1]) * 16 + HexValue(q[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string_view> id = RegistrationId(datagram);
  const std::optional<std::string_view> expected = ReferenceId(datagram);
  FUZZ_CHECK(id.has_value() == expected.has_value());
  if (id) FUZZ_CHECK(id->data() == expected->data() && id->size() == expected->size());

  // What the server logs of a datagram and of an id.
  for (std::string_view text : {datagram, id.value_or(std::string_view{})}) {
    const std::optional<std::string> back = Unquote(Quoted(text));
    FUZZ_CHECK(back && *back == text);
  }
  return 0;
}
