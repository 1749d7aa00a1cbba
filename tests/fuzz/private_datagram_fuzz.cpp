// The client's opening of a private datagram and the relay's reading of one, from a hostile
// peer or network. The first input byte picks the mode:
//   even  the rest is a datagram as it arrives: whatever it holds, the readers agree with each
//         other, and whatever opens is well formed and does not open twice
//   odd   a sealing: byte 1 the id's length (modulo 12), then the id, a flags byte (bit 0 hello,
//         bit 1 to all, bit 2 the text filled to the largest that fits, bit 3 one byte more),
//         a position and a mask; the rest is the text. The datagram sealed with fixed keys gets
//         the mask at the position (mask 0: unaltered), and the outcome must be the one the
//         layout gives: genuine opens and proves; altered never proves, and opens only when the
//         change is inside the MAC.
#include <string>

#include "AckBlock.h"
#include "FuzzSupport.h"
#include "PrivateDatagram.h"
#include "UserId.h"

namespace {

TSessionKey Fill(unsigned char b) {
  TSessionKey k;
  k.fill(b);
  return k;
}

TRelaySecret Secret() {
  TRelaySecret s;
  s.fill(0x5a);
  return s;
}

bool Named(std::string_view datagram) {
  return SenderOfPrivate(datagram).has_value();
}

void AsArrived(std::string_view datagram) {
  TPrivateChannel receiver(TSessionKeys(Fill(1), Fill(2)));
  const TChannelLookup lookup = [&](std::string_view) { return &receiver; };
  const TPrivateOpened opened = OpenPrivate(datagram, lookup);
  const bool named = Named(datagram);
  FUZZ_CHECK(named == (opened.status != EPrivateOpen::NotPrivate &&
                       opened.status != EPrivateOpen::BadLayout));
  if (named) {
    FUZZ_CHECK(IsUserId(*SenderOfPrivate(datagram)));
    FUZZ_CHECK(opened.sender == *SenderOfPrivate(datagram));
  }
  if (RelayProofValid(datagram, Secret())) FUZZ_CHECK(named && PrivateCounterOf(datagram));
  if (PrivateCounterOf(datagram)) FUZZ_CHECK(named);
  if (opened.status != EPrivateOpen::Opened) {
    FUZZ_CHECK(opened.text.empty());
    return;
  }
  FUZZ_CHECK(PrivateCounterOf(datagram));
  FUZZ_CHECK(opened.kind != EPrivateKind::Hello || opened.text.empty());
  // An acknowledgement's body is the peer's: read whole or refused whole.
  if (opened.kind == EPrivateKind::Ack) {
    if (const std::optional<TAckBlock> ack = DecodeAck(opened.text))
      FUZZ_CHECK(EncodeAck(*ack).size() == opened.text.size() &&
                 ack->skipped.size() <= kMaxSkipped);
  }
  FUZZ_CHECK(OpenPrivate(datagram, lookup).status == EPrivateOpen::Replayed);
}

void Sealing(std::string_view in) {
  if (in.empty()) return;
  const std::size_t id_size = static_cast<unsigned char>(in[0]) % 12;
  if (in.size() < 1 + id_size + 3) return;
  const std::string id(in.substr(1, id_size));
  const auto flags = static_cast<unsigned char>(in[1 + id_size]);
  const auto position = static_cast<unsigned char>(in[2 + id_size]);
  const auto mask = static_cast<unsigned char>(in[3 + id_size]);
  std::string text(in.substr(4 + id_size));
  const bool hello = flags & 1;
  const EMessageForm form = (flags & 2) ? EMessageForm::ToAll : EMessageForm::ToOne;
  bool too_large = false;
  if (!hello && (flags & 4) && IsUserId(id)) {
    const std::size_t fill = MaxPrivateText(id.size()) + ((flags & 8) ? 1 : 0);
    text.resize(fill, 't');
    too_large = flags & 8;
  }

  TPrivateChannel sender(TSessionKeys(Fill(2), Fill(1)));
  TPrivateChannel receiver(TSessionKeys(Fill(1), Fill(2)));
  const TPrivateSealed sealed = hello ? SealPrivateHello(sender, id, Secret())
                                      : SealPrivateMessage(sender, id, Secret(), form, text);
  if (!IsUserId(id)) {
    FUZZ_CHECK(sealed.status == EPrivateSeal::BadId);
    return;
  }
  if (too_large) {
    FUZZ_CHECK(sealed.status == EPrivateSeal::TooLarge);
    return;
  }
  FUZZ_CHECK(sealed.status == EPrivateSeal::Sealed);
  FUZZ_CHECK(sealed.datagram.size() <= kMaxPrivateDatagram);
  std::string datagram = sealed.datagram;
  const std::size_t at = position % datagram.size();
  datagram[at] = static_cast<char>(datagram[at] ^ mask);

  const TChannelLookup lookup = [&](std::string_view) { return &receiver; };
  const TPrivateOpened opened = OpenPrivate(datagram, lookup);
  const std::size_t mac_at = id.size() + 2;
  const bool in_mac = at >= mac_at && at < mac_at + kRelayMacBytes;
  FUZZ_CHECK(RelayProofValid(datagram, Secret()) == (mask == 0));
  FUZZ_CHECK((opened.status == EPrivateOpen::Opened) == (mask == 0 || in_mac));
  if (opened.status != EPrivateOpen::Opened) return;
  FUZZ_CHECK(opened.sender == id);
  FUZZ_CHECK(opened.kind == (hello ? EPrivateKind::Hello : EPrivateKind::Message));
  if (!hello) {
    FUZZ_CHECK(opened.form == form);
    FUZZ_CHECK(opened.text == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    Sealing(rest);
  else
    AsArrived(rest);
  return 0;
}
