// The client's reading of the offer and keys frames, and the server's reading of the key frame,
// from a hostile peer. The input is one payload, given to all three readers. What a reader takes
// is compared with a plain reading of the layout, and builds back to the exact input; what it
// refuses gives nothing.
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "PrivateFrames.h"

namespace {

bool ReferenceId(std::string_view id) {
  if (id.empty() || id.size() > 10) return false;
  for (const char c : id)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return id.front() != ' ' && id.back() != ' ';
}

// True when the payload is a keys frame: a count and exactly that many entries.
bool ReferenceKeys(std::string_view p) {
  if (p.size() < 2) return false;
  const std::size_t count =
      static_cast<unsigned char>(p[0]) * 256u + static_cast<unsigned char>(p[1]);
  if (count > 1001) return false;
  std::set<std::string_view> ids, keys, identities;
  p.remove_prefix(2);
  for (std::size_t i = 0; i < count; ++i) {
    if (p.empty()) return false;
    const std::size_t length = static_cast<unsigned char>(p[0]);
    if (p.size() < 1 + length + 128) return false;
    const std::string_view id = p.substr(1, length);
    if (!ReferenceId(id) || !ids.insert(id).second) return false;
    if (!keys.insert(p.substr(1 + length, 32)).second) return false;
    if (!identities.insert(p.substr(1 + length + 32, 32)).second) return false;
    p.remove_prefix(1 + length + 128);
  }
  return p.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool version_2 = size > 0 && data[0] == 2;

  const TOfferRead offer = ReadPrivateOffer(input);
  FUZZ_CHECK((offer.status == EPrivateFrame::Read) == (version_2 && size == 33));
  if (offer.status == EPrivateFrame::Read)
    FUZZ_CHECK(PrivateOfferPayload(offer.secret) == input);
  else
    FUZZ_CHECK(offer.secret == TRelaySecret{});

  const TKeyRead key = ReadPrivateKey(input);
  FUZZ_CHECK((key.status == EPrivateFrame::Read) == (version_2 && size == 129));
  if (key.status == EPrivateFrame::Read)
    FUZZ_CHECK(PrivateKeyPayload(key.signed_key) == input);
  else
    FUZZ_CHECK(key.signed_key == TSignedKey{});

  const TKeysRead keys = ReadPrivateKeys(input);
  FUZZ_CHECK((keys.status == EPrivateFrame::Read) == ReferenceKeys(input));
  if (keys.status == EPrivateFrame::Read) {
    FUZZ_CHECK(keys.keys.size() <= kMaxPrivateKeys);
    FUZZ_CHECK(PrivateKeysPayload(keys.keys) == input);
  } else {
    FUZZ_CHECK(keys.keys.empty());
  }
  return 0;
}
