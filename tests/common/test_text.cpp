// The text helpers: the blank rule and trimming, ASCII case, UTF-8 prefixes,
// Base64 and hexadecimal.

#include "common/text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i)
    s += char(i);
  return s;
}

TEST(Text, BlanksAreControlCharactersSpaceAndDelete) {
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(IsBlank(char(i)), i <= 0x20 || i == 0x7F) << i;

  struct {
    std::string in, both, left, right;
  } cases[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {std::string("\0\x01x\x1f\x7f", 5), "x", "x\x1f\x7f", std::string("\0\x01x", 3)},
      // UTF-8 bytes are never blanks: a no-break space or a trailing
      // continuation byte stays.
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},
      {" \xc3\xa9\t", "\xc3\xa9", "\xc3\xa9\t", " \xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trim(c.in), c.both) << c.in;
    EXPECT_EQ(TrimView(c.in), c.both) << c.in;
    EXPECT_EQ(TrimLeft(c.in), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in), c.right) << c.in;
  }
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_EQ(AsciiLower("AZaz09@[`{ \xc3\x89"), "azaz09@[`{ \xc3\x89"); // É stays as it is
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Update.INI", "update.ini"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("update.ini", "update.in"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("[", "{")); // '[' + 32 is '{', but neither is a letter
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xc3\x89", "\xc3\xa9"));
}

TEST(Text, Utf8PrefixNeverEndsInsideACharacter) {
  const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"; // a é € 😀: 1+2+3+4 bytes
  struct {
    size_t n;
    std::string want;
  } cases[] = {{0, ""},
               {1, "a"},
               {2, "a"},
               {3, "a\xc3\xa9"},
               {5, "a\xc3\xa9"},
               {6, "a\xc3\xa9\xe2\x82\xac"},
               {9, "a\xc3\xa9\xe2\x82\xac"},
               {10, s},
               {100, s}};
  for (const auto& c : cases)
    EXPECT_EQ(Utf8Prefix(s, c.n), c.want) << c.n;
  // Invalid UTF-8 is cut like any other bytes; a run of stray continuation
  // bytes cannot walk the cut before the start.
  EXPECT_EQ(Utf8Prefix("\x80\x80\x80", 2), "");
}

TEST(Text, Base64BothWays) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {{"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"},
                                                         {allBytes(), Base64Encode(allBytes())}};
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64DecodeStrict(text), bytes) << text;
    EXPECT_EQ(Base64DecodeLenient(text), bytes) << text;
  }
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(Text, Base64StrictRefusesWhatLenientSkips) {
  struct {
    std::string text;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"", std::nullopt, ""},
      {"aGk", std::nullopt, "hi"},        // padding missing
      {"a G\r\n k=", std::nullopt, "hi"}, // blanks and line breaks
      {"aGk=\n", std::nullopt, "hi"},
      {"Zm9v\r\nYmFy", std::nullopt, "foobar"},
      {"Zm9v====", std::nullopt, "foo"}, // a group of nothing but padding
      {"=Zg=", std::nullopt, "f"},
      {"Z===", std::nullopt, ""}, // one character over a group
      {"aGkhx", std::nullopt, ""},
      {"aGk!", std::nullopt, "hi"}, // a byte outside the alphabet
      {"aGk=", "hi", "hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64DecodeStrict(c.text), c.strict) << c.text;
    EXPECT_EQ(Base64DecodeLenient(c.text), c.lenient) << c.text;
  }
}

TEST(Text, HexBothWays) {
  EXPECT_EQ(BytesToHex(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(BytesToHex(""), "");
  EXPECT_EQ(HexToBytes(BytesToHex(allBytes())), allBytes());
  EXPECT_EQ(HexToBytes("00ff7A"), std::string("\x00\xff\x7a", 3));
  EXPECT_EQ(HexToBytes("abc"), "\xab"); // the odd last character is ignored
  EXPECT_THROW(HexToBytes("0g"), std::invalid_argument);
  EXPECT_THROW(HexToBytes(" 1"), std::invalid_argument);
}

} // namespace
