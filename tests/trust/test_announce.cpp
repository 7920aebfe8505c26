// Signed datagrams: what the signature covers, and the forgeries it refuses.

#include "common/text.h"
#include "trust/announce.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using trust::TDatagramKey;
using trust::TIdentity;

namespace {

TJson announce() {
  TJson j = TJson::object();
  j["app"] = "velnet";
  j["v"] = 1;
  j["type"] = "announce";
  j["id"] = "{6f9619ff-8b86-d011-b42d-00cf4fc964ff}";
  j["name"] = "Ann \xc3\xa9";
  j["host"] = "PC1";
  j["status"] = 0;
  j["tcp"] = 50001;
  j["reply"] = false;
  return j;
}

// What goes over the wire and comes back: parsed from its text, as the
// receiving thread does.
TJson wire(const TJson& j) {
  TJson out;
  EXPECT_TRUE(ParseJsonObject(DumpJson(j), out));
  return out;
}

TEST(SignedDatagram, SignedByItsKeyAndReadBackOverTheWire) {
  const TIdentity id = TIdentity::Generate("{x}");
  TJson j = announce();
  trust::SignDatagram(j, id, 1234567);
  EXPECT_EQ(j["key"], Base64Encode(id.PublicKey()));
  EXPECT_EQ(j["seq"], 1234567u);
  const TDatagramKey got = trust::CheckDatagram(wire(j));
  EXPECT_EQ(got.Check, TDatagramKey::dkValid);
  EXPECT_EQ(got.Key, id.PublicKey());
  EXPECT_EQ(got.Seq, 1234567u);
  // Members in another order sign the same bytes.
  TJson reordered = TJson::object();
  for (auto it = j.rbegin(); it != j.rend(); ++it)
    reordered[it.key()] = it.value();
  EXPECT_EQ(trust::CheckDatagram(wire(reordered)).Check, TDatagramKey::dkValid);
  // Without a key nothing is added: an older copy's datagram.
  EXPECT_EQ(trust::CheckDatagram(announce()).Check, TDatagramKey::dkUnsigned);
  TJson none = announce();
  EXPECT_THROW(trust::SignDatagram(none, TIdentity(), 1), std::runtime_error);
}

TEST(SignedDatagram, ForgeriesAreRefused) {
  const TIdentity id = TIdentity::Generate("{x}");
  const TIdentity other = TIdentity::Generate("{y}");
  TJson signedOne = announce();
  trust::SignDatagram(signedOne, id, 99);
  const TJson base = wire(signedOne);

  struct TCase {
    const char* Name;
    std::function<void(TJson&)> Change;
    TDatagramKey::TCheck Expect;
  };
  const std::vector<TCase> cases = {
      {"name changed", [](TJson& j) { j["name"] = "Bob"; }, TDatagramKey::dkBad},
      {"id changed", [](TJson& j) { j["id"] = "{other}"; }, TDatagramKey::dkBad},
      {"port changed", [](TJson& j) { j["tcp"] = 50002; }, TDatagramKey::dkBad},
      {"status as text", [](TJson& j) { j["status"] = "0"; }, TDatagramKey::dkBad},
      {"reply flipped", [](TJson& j) { j["reply"] = true; }, TDatagramKey::dkBad},
      {"type changed", [](TJson& j) { j["type"] = "depart"; }, TDatagramKey::dkBad},
      {"sequence moved on", [](TJson& j) { j["seq"] = 100; }, TDatagramKey::dkBad},
      {"member added", [](TJson& j) { j["extra"] = "x"; }, TDatagramKey::dkBad},
      {"member removed", [](TJson& j) { j.erase("host"); }, TDatagramKey::dkBad},
      {"another key put in", [&](TJson& j) { j["key"] = Base64Encode(other.PublicKey()); },
       TDatagramKey::dkBad},
      {"re-signed by another key under the first key",
       [&](TJson& j) {
         TJson k = j;
         trust::SignDatagram(k, other, 99);
         j["sig"] = k["sig"];
       },
       TDatagramKey::dkBad},
      {"signature cut", [](TJson& j) { j["sig"] = j["sig"].get<std::string>().substr(4); },
       TDatagramKey::dkBad},
      {"signature not Base64", [](TJson& j) { j["sig"] = std::string(86, '!') + "=="; },
       TDatagramKey::dkBad},
      {"signature missing", [](TJson& j) { j.erase("sig"); }, TDatagramKey::dkBad},
      {"key missing", [](TJson& j) { j.erase("key"); }, TDatagramKey::dkBad},
      {"sequence missing", [](TJson& j) { j.erase("seq"); }, TDatagramKey::dkBad},
      {"sequence negative", [](TJson& j) { j["seq"] = -1; }, TDatagramKey::dkBad},
      {"sequence a real number", [](TJson& j) { j["seq"] = 99.0; }, TDatagramKey::dkBad},
      {"a member that cannot be signed", [](TJson& j) { j["name"] = TJson::array({"a"}); },
       TDatagramKey::dkBad},
      {"key and signature of another datagram",
       [&](TJson& j) {
         TJson k = announce();
         k["name"] = "Mallory";
         trust::SignDatagram(k, other, 99);
         j["key"] = k["key"];
         j["sig"] = k["sig"];
       },
       TDatagramKey::dkBad},
      {"everything removed: unsigned again",
       [](TJson& j) {
         j.erase("sig");
         j.erase("key");
         j.erase("seq");
       },
       TDatagramKey::dkUnsigned},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TJson j = base;
    c.Change(j);
    const TDatagramKey got = trust::CheckDatagram(wire(j));
    EXPECT_EQ(got.Check, c.Expect);
    EXPECT_TRUE(got.Key.empty());
  }
  // A flipped bit anywhere in the datagram's text: either no JSON any more
  // or refused; never valid.
  const std::string text = DumpJson(base);
  for (size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string t = text;
      t[i] = char(t[i] ^ (1 << bit));
      TJson j;
      if (!ParseJsonObject(t, j)) continue;
      const TDatagramKey got = trust::CheckDatagram(j);
      // A flip inside a member's name gives a datagram that may still be
      // unsigned-looking ("kez"); it must never pass as signed by the key.
      EXPECT_NE(got.Check, TDatagramKey::dkValid) << "byte " << i << " bit " << bit;
    }
  }
}

TEST(SignedDatagram, MadeElsewhereFromTheDocumentedLayout) {
  // Signed outside this code (Python's cryptography package, seed 00 01 ..
  // 1f), from the layout docs/protocol.md gives: another implementation
  // that follows it is understood.
  TJson j;
  ASSERT_TRUE(ParseJsonObject(
      R"({"app":"velnet","v":1,"type":"announce","id":"{22222222-2222-2222-2222-222222222222}",)"
      R"("name":"Known","host":"PC","status":0,"tcp":50001,"reply":false,)"
      R"("key":"A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=","seq":1700000000000,)"
      R"("sig":"lAl92r8s1EaL9szTF7ZyDykld1zTjxA2Pgb9MN0+a7ReAxpPIZbBgDdeusEKNDfVQ/ME6KaBChl+8/6GPlErAA=="})",
      j));
  const TDatagramKey got = trust::CheckDatagram(j);
  EXPECT_EQ(got.Check, TDatagramKey::dkValid);
  std::string seed;
  for (int i = 0; i < 32; ++i)
    seed += char(i);
  EXPECT_EQ(got.Key, TIdentity::FromSeed(seed, "{x}").PublicKey());
  EXPECT_EQ(got.Seq, 1700000000000u);
}

TEST(SignedDatagram, SignedBytesAreTypedAndLengthPrefixed) {
  // "ab" + "c" and "a" + "bc" must not sign the same bytes, nor a number
  // its text.
  std::string one, two, num, str;
  ASSERT_TRUE(trust::SignedBytes(TJson{{"a", "bc"}, {"ab", "c"}}, one));
  ASSERT_TRUE(trust::SignedBytes(TJson{{"a", "b"}, {"ab", "cc"}}, two));
  EXPECT_NE(one, two);
  ASSERT_TRUE(trust::SignedBytes(TJson{{"tcp", 5}}, num));
  ASSERT_TRUE(trust::SignedBytes(TJson{{"tcp", "5"}}, str));
  EXPECT_NE(num, str);
  // The documented layout, byte for byte.
  std::string bytes;
  ASSERT_TRUE(trust::SignedBytes(TJson{{"v", 1}, {"sig", "ignored"}, {"b", true}}, bytes));
  EXPECT_EQ(bytes, std::string("velmora signed datagram 1") + std::string("\0\0\0\1b", 5) + "b" +
                       std::string("\0\0\0\1", 4) + "1" + std::string("\0\0\0\1v", 5) + "i" +
                       std::string("\0\0\0\1", 4) + "1");
  EXPECT_FALSE(trust::SignedBytes(TJson{{"x", nullptr}}, bytes));
  EXPECT_FALSE(trust::SignedBytes(TJson{{"x", TJson::object()}}, bytes));
}

} // namespace
