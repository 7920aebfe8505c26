// The defensive JSON helpers: parsing, serialising, typed member reads.

#include "common/json.h"

#include <gtest/gtest.h>

namespace {

// Checks the JSON helpers by feeding them literal text and comparing what comes back, mostly
// through tables of cases. The tests of typed reads first need a parsed object and stop at once if
// parsing fails. The last test runs the other way, from a value holding broken UTF-8 to text and
// back through the parser.
TEST(Json, ParseAcceptsAnyValueObjectOnlyWhereAsked) {
  // 65 levels, one more than the deepest case that still parses.
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  struct {
    std::string text;
    bool value, object;
  } cases[] = {
      {R"({"a":[1,{"b":null}]})", true, true},
      {"[1,2]", true, false},
      {"\"text\"", true, false},
      {"42", true, false},
      {"{\"a\":", false, false},
      {"{} {}", false, false},
      {"", false, false},
      {std::string(64, '[') + std::string(64, ']'), true, false}, // the deepest allowed
      {deep, false, false},
      {"{\"a\":" + deep + "}", false, false},
      // Brackets inside strings, escaped quotes included, are no nesting.
      {"{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}", true, true},
  };
  for (const auto& c : cases) {
    // Set anew for each case, to a string that no case parses to, so a write by a failed parse
    // shows.
    TJson v = "untouched";
    EXPECT_EQ(ParseJson(c.text, v), c.value) << c.text;
    if (!c.value) {
      EXPECT_EQ(v, "untouched") << c.text; // a failed parse leaves out alone
    }
    TJson o;
    EXPECT_EQ(ParseJsonObject(c.text, o), c.object) << c.text;
  }
}

TEST(Json, TypedReadsFallBackOnMissingOrWrongTypes) {
  TJson j;
  // "big" is 2^64 - 1, which fits only an unsigned 64-bit integer, and "ns" holds a digit as a
  // string; both must read as the default.
  ASSERT_TRUE(ParseJsonObject(
      R"({"s":"x","n":7,"f":3.0,"b":true,"big":18446744073709551615,"ns":"7"})", j));
  EXPECT_EQ(JsonStr(j, "s", "d"), "x");
  EXPECT_EQ(JsonStr(j, "n", "d"), "d");
  EXPECT_EQ(JsonStr(j, "missing", "d"), "d");
  EXPECT_EQ(JsonInt(j, "n", -1), 7);
  EXPECT_EQ(JsonInt(j, "f", -1), 3);
  EXPECT_EQ(JsonInt(j, "ns", -1), -1);
  EXPECT_EQ(JsonInt(j, "big", -1), -1);
  EXPECT_TRUE(JsonBool(j, "b", false));
  EXPECT_FALSE(JsonBool(j, "n", false)); // 7 is not a boolean
}

TEST(Json, RangedIntegerReadsGiveTheDefaultOutsideTheRange) {
  TJson j;
  ASSERT_TRUE(ParseJsonObject(R"({"lo":-1,"zero":0,"hi":100,"over":101,"frac":99.9,)"
                              R"("fover":100.5,"huge":1e300,"max":9223372036854775807,)"
                              R"("min":-9223372036854775808,"two63":9223372036854775808.0})",
                              j));
  struct {
    const char* key;
    int64_t want;
  } cases[] = {{"lo", -7},   {"zero", 0},    {"hi", 100},  {"over", -7},
               {"frac", 99}, {"fover", 100}, {"huge", -7}, {"missing", -7}};
  // The fraction goes before the range is applied: 100.5 becomes 100 and passes, where a check of
  // 100.5 itself would give -7. The default lies outside 0 to 100, so it cannot be mistaken for a
  // value read.
  for (const auto& c : cases)
    EXPECT_EQ(JsonIntIn(j, c.key, 0, 100, -7), c.want) << c.key;
  EXPECT_EQ(JsonInt(j, "max", 0), INT64_MAX);
  EXPECT_EQ(JsonInt(j, "min", 0), INT64_MIN);
  EXPECT_EQ(JsonInt(j, "two63", 5), 5); // 2^63 does not fit
  EXPECT_EQ(JsonInt(j, "huge", 5), 5);
}

TEST(Json, SerialisingInvalidUtf8NeverThrows) {
  TJson j = TJson::object();
  // The length is 3 + 2 + 8 + 1 = 14 bytes; the last is a lead byte without its continuation.
  j["text"] = std::string("ok \xff\xfe broken \xc3", 14);
  std::string out;
  ASSERT_NO_THROW(out = DumpJson(j));
  TJson back;
  EXPECT_TRUE(ParseJsonObject(out, back)); // what we write, we can read
}

} // namespace
