// A private channel's opening of what a hostile peer or network delivers. First the whole input
// is offered as a datagram: without the key nothing opens. Then the input is a script for a
// sender and a receiver sharing fixed keys, one step per byte, and each delivery's outcome is
// compared with a plain model of the replay window (the set of counters opened, the newest):
//   0xxxxxxx  seal the next datagram, the counter first moved on by x * 41 (a few such steps
//             pass the whole window)
//   10xxxxxx  deliver sealed datagram x (modulo the number sealed)
//   11xxxxxx  the same with one byte altered: the next input byte picks which (modulo the size)
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "PrivateChannel.h"

namespace {

constexpr std::string_view kHeader = "peer";
// Sealed datagrams kept for delivery: as many as a step can name.
constexpr std::size_t kKept = 64;
constexpr std::uint64_t kSkipUnit = 41;

TSessionKey Fill(unsigned char b) {
  TSessionKey k;
  k.fill(b);
  return k;
}

TSessionKeys SenderKeys() {
  return TSessionKeys(Fill(2), Fill(1));
}
TSessionKeys ReceiverKeys() {
  return TSessionKeys(Fill(1), Fill(2));
}

std::uint64_t CounterOf(std::string_view d) {
  std::uint64_t c = 0;
  for (std::size_t i = 0; i < kCounterBytes; ++i)
    c |= std::uint64_t{static_cast<unsigned char>(d[i])} << (8 * i);
  return c;
}

struct TSent {
  std::string datagram;
  std::string plaintext;
};

class TModel {
 public:
  EOpen Expected(std::uint64_t counter, bool genuine) const {
    if (newest_ && counter <= *newest_ && *newest_ - counter >= kReplayWindow) return EOpen::TooOld;
    if (opened_.contains(counter)) return EOpen::Replayed;
    return genuine ? EOpen::Opened : EOpen::BadAuth;
  }
  void Opened(std::uint64_t counter) {
    opened_.insert(counter);
    if (!newest_ || counter > *newest_) newest_ = counter;
  }

 private:
  std::set<std::uint64_t> opened_;
  std::optional<std::uint64_t> newest_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    TPrivateChannel stranger(ReceiverKeys());
    const TOpened opened = stranger.Open(input, kHeader);
    FUZZ_CHECK(opened.status == (size < kSealOverhead ? EOpen::Truncated : EOpen::BadAuth));
    FUZZ_CHECK(opened.plaintext.empty());
  }

  std::uint64_t next = 0;
  TPrivateChannel sender(SenderKeys());
  TPrivateChannel receiver(ReceiverKeys());
  TModel model;
  std::vector<TSent> sent;
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t step = data[i];
    if ((step & 0x80) == 0) {
      if (step != 0) {
        next += step * kSkipUnit;
        sender = TPrivateChannel(SenderKeys(), next);
      }
      std::string text = "message " + std::to_string(next);
      TSealed sealed = sender.Seal(text, kHeader);
      FUZZ_CHECK(sealed.status == ESeal::Sealed);
      FUZZ_CHECK(sealed.datagram.size() == text.size() + kSealOverhead);
      FUZZ_CHECK(CounterOf(sealed.datagram) == next);
      ++next;
      if (sent.size() == kKept) sent.erase(sent.begin());
      sent.push_back({std::move(sealed.datagram), std::move(text)});
      continue;
    }
    if (sent.empty()) continue;
    const TSent& s = sent[(step & 0x3f) % sent.size()];
    std::string datagram = s.datagram;
    const bool genuine = (step & 0x40) == 0;
    if (!genuine) {
      if (++i == size) break;
      datagram[data[i] % datagram.size()] ^= 0x01;
    }
    const std::uint64_t counter = CounterOf(datagram);
    const EOpen expected = model.Expected(counter, genuine);
    const TOpened opened = receiver.Open(datagram, kHeader);
    FUZZ_CHECK(opened.status == expected);
    FUZZ_CHECK(opened.status == EOpen::Opened ? opened.plaintext == s.plaintext
                                              : opened.plaintext.empty());
    if (opened.status == EOpen::Opened) model.Opened(counter);
  }
  return 0;
}
