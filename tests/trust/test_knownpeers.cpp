// The known-peers store: pinning on first use, what it remembers, its file.

#include "platform/platform.h"
#include "tests/support/testsupport.h"
#include "trust/identity.h"
#include "trust/knownpeers.h"

#include <gtest/gtest.h>

#include <filesystem>

using trust::TKnownPeers;

namespace {

const std::string KeyA(32, 'a'), KeyB(32, 'b');

TEST(KnownPeers, PinnedOnFirstUseOnly) {
  TKnownPeers k;
  EXPECT_TRUE(k.Pin("{a}", KeyA, "Ann", "PC1", 100));
  EXPECT_FALSE(k.Pin("{a}", KeyB, "Mallory", "PC9", 200)); // the first key stays
  EXPECT_FALSE(k.Pin("{b}", "short", "Bob", "PC2", 100));  // not a key
  EXPECT_FALSE(k.Pin("", KeyA, "x", "y", 100));
  ASSERT_EQ(k.Count(), 1u);
  const trust::TKnownPeer* a = k.Find("{a}");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Key, KeyA);
  EXPECT_EQ(a->FirstSeen, 100);
  EXPECT_EQ(a->Names, std::vector<std::string>{"Ann"});
  EXPECT_EQ(a->Hosts, std::vector<std::string>{"PC1"});
  EXPECT_FALSE(a->Verified);

  // Names and hosts seen with the key: latest last, at most MaxSeen.
  k.Seen("{a}", "Ann", "PC1");
  k.Seen("{a}", "Annie", "PC1");
  k.Seen("{a}", "Ann", "");
  EXPECT_EQ(a->Names, (std::vector<std::string>{"Annie", "Ann"}));
  for (int i = 0; i < 40; ++i)
    k.Seen("{a}", "n" + std::to_string(i), "h" + std::to_string(i));
  EXPECT_EQ(a->Names.size(), TKnownPeers::MaxSeen);
  EXPECT_EQ(a->Names.back(), "n39");
  EXPECT_EQ(a->Hosts.front(), "h24");

  // Replays: a sequence number is taken once, in order.
  EXPECT_TRUE(k.TakeSeq("{a}", 5));
  EXPECT_FALSE(k.TakeSeq("{a}", 5));
  EXPECT_FALSE(k.TakeSeq("{a}", 4));
  EXPECT_TRUE(k.TakeSeq("{a}", 6));

  // The user's word: verified, or a new key after comparing the code.
  EXPECT_TRUE(k.SetVerified("{a}", true));
  EXPECT_FALSE(k.SetVerified("{nobody}", true));
  k.Replace("{a}", KeyB, "Ann", "PC7", 300);
  a = k.Find("{a}");
  EXPECT_EQ((a->Key == KeyB), true);
  EXPECT_FALSE(a->Verified);
  EXPECT_EQ(a->FirstSeen, 300);
  EXPECT_EQ(a->Hosts, std::vector<std::string>{"PC7"});
}

TEST(KnownPeers, CappedWithoutLosingVerifiedPeers) {
  TKnownPeers k;
  k.Pin("{verified}", KeyA, "V", "", 0);
  k.SetVerified("{verified}", true);
  for (size_t i = 0; i < TKnownPeers::MaxPeers + 10; ++i)
    k.Pin("{p" + std::to_string(i) + "}", KeyB, "P", "", int64_t(i + 1));
  EXPECT_EQ(k.Count(), TKnownPeers::MaxPeers);
  EXPECT_NE(k.Find("{verified}"), nullptr);
  // A flood pushes out only what it pinned itself: the pins from before it
  // stay, and the newest pin is taken.
  EXPECT_NE(k.Find("{p0}"), nullptr);
  EXPECT_NE(k.Find("{p1000}"), nullptr);
  EXPECT_NE(k.Find("{p" + std::to_string(TKnownPeers::MaxPeers + 9) + "}"), nullptr);
  EXPECT_EQ(k.Find("{p" + std::to_string(TKnownPeers::MaxPeers + 8) + "}"), nullptr);
}

class KnownPeersFile : public ::testing::Test {
protected:
  std::string File() const { return Tmp.File("knownpeers.json"); }
  vltest::TTempDir Tmp;
};

TEST_F(KnownPeersFile, SavedWholeAndReadBack) {
  TKnownPeers k(File());
  EXPECT_EQ(k.Load(), ""); // none yet
  k.Save();                // nothing changed: nothing written
  EXPECT_FALSE(platform::FileExists(File()));
  k.Pin("{a}", KeyA, "Ann \xc3\xa9", "PC1", 1700000000);
  k.SetVerified("{a}", true);
  k.TakeSeq("{a}", 77);
  k.Pin("{b}", KeyB, "Bob", "PC2", 1700000001);
  k.Save();
  EXPECT_FALSE(k.Dirty());

  TKnownPeers back(File());
  EXPECT_EQ(back.Load(), "");
  ASSERT_EQ(back.Count(), 2u);
  const trust::TKnownPeer* a = back.Find("{a}");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Key, KeyA);
  EXPECT_EQ(a->Names, std::vector<std::string>{"Ann \xc3\xa9"});
  EXPECT_TRUE(a->Verified);
  EXPECT_EQ(a->LastSeq, 77u);
  EXPECT_EQ(a->FirstSeen, 1700000000);
  // The sequence survives the restart: an old datagram is still a replay.
  EXPECT_FALSE(back.TakeSeq("{a}", 77));
  // A sequence number alone is written with the next save.
  EXPECT_TRUE(back.TakeSeq("{a}", 78));
  back.Save();
  TKnownPeers again(File());
  again.Load();
  EXPECT_EQ(again.Find("{a}")->LastSeq, 78u);
}

TEST_F(KnownPeersFile, DamagedFileIsSetAsideAndReported) {
  const std::vector<std::string> damaged = {
      "not json", "{\"format\":2,\"peers\":[]}", "{\"format\":1}",
      "{\"format\":1,\"peers\":[{\"id\":\"{a}\",\"key\":\"c2hvcnQ=\"}]}", // a 5-byte key
      "{\"format\":1,\"peers\":[7]}"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    platform::WriteFileAtomic(File(), text);
    TKnownPeers k(File());
    const std::string problem = k.Load();
    EXPECT_NE(problem.find(File()), std::string::npos) << problem;
    EXPECT_EQ(k.Count(), 0u);
    EXPECT_FALSE(platform::FileExists(File()));
    EXPECT_EQ(vltest::ReadFile(File() + ".damaged"), text);
  }
}

} // namespace
