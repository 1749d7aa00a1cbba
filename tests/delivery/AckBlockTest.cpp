/*
 * Checks that an acknowledgement survives encoding and decoding, and that DecodeAck refuses bodies
 * of a wrong length and sorts the skipped numbers.
 */
#include <gtest/gtest.h>

#include "AckBlock.h"

namespace {

TEST(AckBlock, RoundTripsEveryField) {
  TAckBlock ack;
  // Eight different bytes, so one lost or swapped shows.
  ack.upto = 0x0102030405060708;
  ack.held.set(0);
  ack.held.set(9);
  ack.held.set(kAckWindow - 1);
  // Fills the list to its bound, ascending because decoding sorts it: 1000, 2000 and so on.
  for (std::uint64_t n = 1; n <= kMaxSkipped; ++n) ack.skipped.push_back(n * 1000);
  const std::optional<TAckBlock> back = DecodeAck(EncodeAck(ack));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->upto, ack.upto);
  EXPECT_EQ(back->held, ack.held);
  EXPECT_EQ(back->skipped, ack.skipped);
}

TEST(AckBlock, BrokenBodiesAreRefusedAndAnyOrderIsSorted) {
  const std::string fixed = EncodeAck({});
  const struct {
    const char* what;
    std::string body;
  } broken[] = {
      {"empty", ""},
      {"short of the bitmap", fixed.substr(0, fixed.size() - 1)},
      {"a partial skipped number", fixed + std::string(7, '\0')},
      {"one skipped number past the bound", fixed + std::string(8 * (kMaxSkipped + 1), '\1')},
  };
  for (const auto& c : broken) EXPECT_FALSE(DecodeAck(c.body)) << c.what;
  // Exactly the bound is accepted, even with all the numbers equal.
  EXPECT_TRUE(DecodeAck(fixed + std::string(8 * kMaxSkipped, '\1')));

  TAckBlock unsorted;
  unsorted.skipped = {9, 3, 5};
  EXPECT_EQ(DecodeAck(EncodeAck(unsorted))->skipped, (std::vector<std::uint64_t>{3, 5, 9}));
}

}  // namespace
