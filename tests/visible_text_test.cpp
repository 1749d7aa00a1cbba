/*
 * Runs EscapeBidiControls over a table of UTF-8 inputs and expected results: bidi controls turn
 * into their code points in angle brackets, and other bytes pass through, even malformed ones.
 */
#include <gtest/gtest.h>

#include "VisibleText.h"

namespace {

TEST(VisibleText, BidiControlsBecomeEscapesAndNothingElseChanges) {
  // Some literals are split because a hex escape would swallow a following hex digit, such as the
  // b after \x8E. The input with a zero byte needs explicit lengths, 5 and 10, or both strings
  // would end after the a.
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"alice", "alice"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "<U+202A><U+202B><U+202C><U+202D><U+202E>"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "<U+2066><U+2067><U+2068><U+2069>"},
      {"a\xE2\x80\x8E"
       "b\xE2\x80\x8F"
       "c\xD8\x9C"
       "d",
       "a<U+200E>b<U+200F>c<U+061C>d"},
      {"pay 100\xE2\x80\xAE 001", "pay 100<U+202E> 001"},
      // Neighbours of the controls, cut sequences and lone bytes stay as they are.
      {"\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
       "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
      {"x\xE2\x80", "x\xE2\x80"},
      {"\xD8", "\xD8"},
      {"\xE2\xE2\x80\xAE", "\xE2<U+202E>"},
      {std::string("a\0\xE2\x80\xAE", 5), std::string("a\0<U+202E>", 10)},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeBidiControls(c.text), c.shown) << c.text;
}

}  // namespace
