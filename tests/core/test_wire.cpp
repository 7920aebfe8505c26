// Frames and datagram filtering.

#include "core/wire.h"

#include <gtest/gtest.h>

namespace {

// Builds a length header by hand, so the bad frames below can announce a length that does not
// match their payload. Each char() keeps the low byte of its shift: 258 becomes 00 00 01 02.
std::string be32(uint32_t n) {
  std::string s(4, '\0');
  s[0] = char(n >> 24);
  s[1] = char(n >> 16);
  s[2] = char(n >> 8);
  s[3] = char(n);
  return s;
}

TEST(Frame, EncodeIsBigEndianLengthThenPayload) {
  const std::string f = EncodeFrame(std::string(258, 'x'));
  ASSERT_EQ(f.size(), 262u);
  // 258 is 0x0102. The explicit count of 4 is needed because the literal starts with a zero byte,
  // where a plain C string would end.
  EXPECT_EQ(f.substr(0, 4), std::string("\x00\x00\x01\x02", 4));
  EXPECT_EQ(f.substr(4), std::string(258, 'x'));
}

TEST(Frame, DecodeAcceptsOnlyCompleteObjectsWithinTheLimit) {
  // A 4194304-byte object: {"a":"xxxx...."}
  const std::string big = "{\"a\":\"" + std::string(MaxFrameSize - 8, 'x') + "\"}";
  // The wrapper {"a":""} takes 8 bytes, so the payload sits exactly on the limit, which must still
  // be accepted.
  ASSERT_EQ(big.size(), MaxFrameSize);
  size_t used = 0;
  auto v = DecodeFrame(EncodeFrame(big), &used);
  ASSERT_TRUE(v.has_value());
  // The count covers the 4 header bytes as well as the payload.
  EXPECT_EQ(used, MaxFrameSize + 4);

  // "short payload" announces 10 bytes but carries 7; the brackets of "deep nesting" balance, so
  // only their depth of 100 can be refused.
  struct {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"zero length", be32(0)},
      {"above the limit", be32(MaxFrameSize + 1) + "{}"},
      {"short header", std::string("\x00\x00", 2)},
      {"short payload", be32(10) + "{\"a\":1}"},
      {"bad json", EncodeFrame("{\"a\":")},
      {"array", EncodeFrame("[1,2]")},
      {"string", EncodeFrame("\"text\"")},
      {"number", EncodeFrame("42")},
      {"deep nesting",
       EncodeFrame("{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}")},
  };
  for (const auto& c : bad)
    EXPECT_FALSE(DecodeFrame(c.bytes).has_value()) << c.what;
}

TEST(Datagram, FilterKeepsOnlyOurProtocolFromOthers) {
  // Exactly one case below carries this id, with the right "app", so only the id can reject it.
  const std::string own = "11111111-1111-1111-1111-111111111111";
  struct {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"app":"velnet","v":1,"type":"announce","id":"22222222-2222-2222-2222-222222222222"})",
       true},
      {R"({"app":"velnet","v":2,"type":"announce","id":"x"})", true},  // "v" is never checked
      {R"({"app":"velnet","type":"announce"})", true},                 // no id is not our id
      {R"({"app":"Velnet","v":1,"type":"announce","id":"x"})", false}, // exact comparison
      {R"({"app":"other","v":1,"id":"x"})", false},
      {R"({"v":1,"id":"x"})", false},
      {R"({"app":1,"id":"x"})", false},
      {R"({"app":"velnet","id":"11111111-1111-1111-1111-111111111111"})", false}, // our own
      {R"(["velnet"])", false},
      {R"(not json)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TJson out;
    EXPECT_EQ(AcceptDatagram(c.text, own, out), c.accepted) << c.text;
  }
}

} // namespace
