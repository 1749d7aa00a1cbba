#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "NumberedMessage.h"

namespace {

// A numbered message carries its number and floor whole (the top bytes too) in the layout the
// peer reads, and its longest text fills the datagram.
TEST(NumberedMessage, CarriesItsFieldsWhole) {
  const std::uint64_t number = 0x0102030405060708, floor = UINT64_MAX - 1;
  const std::string longest(MaxNumberedText(5), 'x');
  for (const std::string& text : {std::string("hi"), std::string(), longest}) {
    const std::string body = EncodeNumbered(EMessageForm::ToAll, number, floor, text);
    EXPECT_EQ(body.substr(0, 9), std::string("\x01\x08\x07\x06\x05\x04\x03\x02\x01", 9));
    const auto decoded = DecodeNumbered(body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->form, EMessageForm::ToAll);
    EXPECT_EQ(decoded->number, number);
    EXPECT_EQ(decoded->floor, floor);
    EXPECT_EQ(decoded->text, text);
  }
  EXPECT_EQ(EncodeNumbered(EMessageForm::ToOne, 1, 1, longest).size(), MaxPrivateBody(5));
}

// A peer that authenticates a body that breaks the layout is refused all the same.
TEST(NumberedMessage, ABodyThatBreaksTheLayoutIsRefused) {
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"numbered without its floor", std::string(1 + 15, '\x01')},
      {"numbered in form 2", "\x02" + std::string(16, '\x01') + "hi"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeNumbered(c.body)) << c.what;
  EXPECT_TRUE(DecodeNumbered(std::string(1 + 16, '\x01')));
}

}  // namespace
