/*
 * Checks the text helpers behind the connection list and the port field on plain strings, with no
 * socket or window involved. The expected lists of the bound test are themselves built with
 * SplitSetLines, so that test leans on the splitting test before it. The last tests cover the log
 * line and the strict conversion of number text.
 */
#include <gtest/gtest.h>

#include "ConnInfoSet.h"
#include "SetBound.h"
#include "SocketError.h"

namespace {

using Lines = std::vector<std::string>;

TEST(SetLines, SplitAtEveryKindOfBreak) {
  const struct {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc", {"a", "b", "c"}},
      {"a\n\rb", {"a", "", "b"}},  // LF CR: a break, then an empty line
      {"a\r\n\r\nb", {"a", "", "b"}},
      {"a\n", {"a"}},  // no empty line after a final break
      {"\n", {""}},
      {std::string("a\nb\0c\nd", 7), {"a", "b"}},  // a NUL ends the text
  };
  for (const auto& c : cases) EXPECT_EQ(SplitSetLines(c.text), c.lines) << c.text;
}

// The own id is "me" and the bound is 2, counted in groups of three lines. In me, a, b, c, d the
// first own group is free, a and b fill the bound, and c and d make the dropped count 2. Further
// own groups count like any other. Loose lines after the last group survive only when no group was
// cut.
TEST(SetBound, CutsAfterTheUsersOrGroupsItAllowsAndCountsTheRest) {
  // Groups written as one letter each: "a" stands for the lines a, h, 1. "me" is the own id.
  const auto set = [](std::initializer_list<const char*> ids, const char* tail = "") {
    std::string text;
    for (const char* id : ids) text += std::string(id) + "\r\nh\r\n1\r\n";
    return text + tail;
  };
  const auto lines = [&](std::initializer_list<const char*> ids, Lines tail = {}) {
    Lines out = SplitSetLines(set(ids));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  const struct {
    std::string text;
    Lines kept;
    std::size_t dropped;
  } cases[] = {
      {set({"a", "b"}), lines({"a", "b"}), 0},                        // at the bound
      {set({"a", "b", "c"}), lines({"a", "b"}), 1},                   // one over
      {set({"me", "a", "b", "c", "d"}), lines({"me", "a", "b"}), 2},  // the own entry is free
      {set({"me", "me", "me", "a"}), lines({"me", "me", "me"}), 1},   // but not many of them
      {set({"a", "b"}, "x\r\ny"), lines({"a", "b"}, {"x", "y"}), 0},  // no group after the cut
      {set({"a", "b", "c"}, "x"), lines({"a", "b"}), 1},
      {set({"a"}, "x"), lines({"a"}, {"x"}), 0},
  };
  for (const auto& c : cases) {
    const TBoundedSet got = ReadBoundedSet(c.text, "me", 2);
    EXPECT_EQ(got.lines, c.kept) << c.text;
    EXPECT_EQ(got.dropped_groups, c.dropped) << c.text;
  }
  EXPECT_EQ(SetCutLogLine(99000),
            "GetConnInfoSet : 99000 more entries dropped, at most 1000 users are listed.");
}

// The lines are joined with CR LF behind the prefix, then blanks and control characters are cut
// from the end. An empty list so loses even the prefix's last space, while a blank before the
// first line stays.
TEST(SetLines, LogLineIsTrimmedAsAWholePrefixIncluded) {
  const struct {
    std::vector<std::string> lines;
    std::string logged;
  } cases[] = {
      {{}, "GetConnInfoSet :"},
      {{"alice", "203.0.113.7", "22015"}, "GetConnInfoSet : alice\r\n203.0.113.7\r\n22015"},
      {{" bob", " "}, "GetConnInfoSet :  bob"},
      {{"\tbob"}, "GetConnInfoSet : \tbob"},
      {{"", "\x01"}, "GetConnInfoSet :"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnInfoLogLine(c.lines), c.logged);
}

// Hexadecimal text may fill all 32 bits, so $FFFFFFFF comes out as -1. No port range is applied
// here: 70000 converts.
TEST(PortText, ConvertsDecimalAndHexadecimal) {
  const struct {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"22015", 22015},
      {" 22015", 22015},
      {"   +7", 7},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"$10", 16},
      {"x1f", 31},
      {"X1F", 31},
      {"0x10", 16},
      {"0X7fffffff", INT32_MAX},
      {"$FFFFFFFF", -1},
      {"$0000000010", 16},
      {"-$10", -16},
      {"0", 0},
      {"70000", 70000},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToInt32(c.text), c.value) << c.text;
}

TEST(PortText, RejectsEverythingElseWithTheConversionError) {
  for (const char* text : {"", "   ", "22015 ", "+", "-", "$", "0x", "x", "12a", "2147483648",
                           "-2147483649", "$100000000", "\t1", "1.5", "0x-1"}) {
    try {
      StrToInt32(text);
      // Reached only when the call returned instead of throwing.
      ADD_FAILURE() << "converted '" << text << "'";
    } catch (const EP2PError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
