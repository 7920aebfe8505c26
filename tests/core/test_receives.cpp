// The receive registry on its own: which save path a receive holds, who may
// take an accepted receive's data, and that an acceptance and its path end
// together while a running receive keeps its path to the end of its loop.

#include "core/receives.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TTake = TReceiveRegistry::TTake;

TReceiveRegistry::TAccepted acceptance(const std::string& path, const std::string& key = {}) {
  return {path, 10, "peer", "a.txt", 0, key};
}

TEST(ReceiveRegistry, EachReceiveHoldsAPathOfItsOwn) {
  vltest::TTempDir dir;
  TReceiveRegistry r;
  const std::string path = dir.File("a.txt");
  EXPECT_EQ(r.Reserve("one", path), path);
  // The same receive again keeps its path; another one moves on.
  EXPECT_EQ(r.Reserve("one", path), path);
  EXPECT_EQ(r.Reserve("two", path), dir.File("a (1).txt"));
  EXPECT_TRUE(r.Reserved(path, "two"));
  EXPECT_FALSE(r.Reserved(path, "one"));
  // The next name is free on disk as well as of other receives.
  vltest::WriteFile(dir.File("a (2).txt"), "x");
  EXPECT_EQ(r.Reserve("three", path), dir.File("a (3).txt"));
  // Nothing was at the path: none of them replaces anything.
  EXPECT_FALSE(r.Replaces("one", path));

  r.Release("one");
  EXPECT_FALSE(r.Reserved(path, ""));
  // Something at the picked path: the receive that got it replaces it, one
  // moved on to another name does not.
  vltest::WriteFile(path, "old");
  EXPECT_EQ(r.Reserve("four", path), path);
  EXPECT_TRUE(r.Replaces("four", path));
  EXPECT_EQ(r.Reserve("five", path), dir.File("a (4).txt"));
  EXPECT_FALSE(r.Replaces("five", dir.File("a (4).txt")));
  EXPECT_FALSE(r.Replaces("five", path));
}

TEST(ReceiveRegistry, AnAcceptanceWithAKeyIsTakenOnlyOverALinkThatProvedIt) {
  const std::string key = std::string(32, 'K'), other = std::string(32, 'M');
  struct TCase {
    const char* What;
    std::string Accepted; // the sender's key at acceptance
    std::string Proven;   // what the data's link proved
    TTake Expected;
  };
  const TCase cases[] = {
      {"the sender's link", key, key, TReceiveRegistry::tkTaken},
      {"a plain link", key, "", TReceiveRegistry::tkOtherKey},
      {"another key's link", key, other, TReceiveRegistry::tkOtherKey},
      {"a sender without a key, plain", "", "", TReceiveRegistry::tkTaken},
      {"a sender without a key, over TLS", "", other, TReceiveRegistry::tkTaken},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TReceiveRegistry r;
    r.Reserve("t", "/nowhere/a.txt");
    r.Accept("t", acceptance("/nowhere/a.txt", c.Accepted));
    TReceiveRegistry::TAccepted got;
    EXPECT_EQ(r.Take("t", c.Proven, got), c.Expected);
    if (c.Expected == TReceiveRegistry::tkTaken) {
      EXPECT_EQ(got.Path, "/nowhere/a.txt");
      // One stream per acceptance.
      EXPECT_EQ(r.Take("t", c.Proven, got), TReceiveRegistry::tkNone);
      EXPECT_FALSE(r.Accepted("t"));
    } else {
      // Left for the real sender.
      EXPECT_TRUE(r.Accepted("t"));
      EXPECT_EQ(r.Take("t", key, got), TReceiveRegistry::tkTaken);
    }
    // Taking the data does not give the path back: the loop does, at its end.
    EXPECT_TRUE(r.Reserved("/nowhere/a.txt", ""));
  }
  TReceiveRegistry r;
  TReceiveRegistry::TAccepted got;
  EXPECT_EQ(r.Take("unknown", "", got), TReceiveRegistry::tkNone);
  EXPECT_EQ(r.TakePath("unknown"), "");
}

// Drop, cancel and broken end an acceptance and its path together; a
// receive whose data runs keeps its path until Release, whatever ends it.
TEST(ReceiveRegistry, AnAcceptanceAndItsPathEndTogether) {
  struct TCase {
    const char* What;
    void (TReceiveRegistry::*End)(const std::string&);
    bool Cancelled, Broken;
  };
  const TCase cases[] = {
      {"dropped", &TReceiveRegistry::Drop, false, false},
      {"cancelled", &TReceiveRegistry::Cancel, true, false},
      {"broken", &TReceiveRegistry::MarkBroken, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TReceiveRegistry r;
    // Waiting for its data.
    r.Reserve("waits", "/nowhere/a.txt");
    r.Accept("waits", acceptance("/nowhere/a.txt"));
    // Its data runs: the loop took the acceptance.
    r.Reserve("runs", "/nowhere/b.txt");
    r.Accept("runs", acceptance("/nowhere/b.txt"));
    EXPECT_EQ(r.TakePath("runs"), "/nowhere/b.txt");

    (r.*c.End)("waits");
    (r.*c.End)("runs");
    EXPECT_FALSE(r.Accepted("waits"));
    EXPECT_FALSE(r.Reserved("/nowhere/a.txt", ""));
    EXPECT_TRUE(r.Reserved("/nowhere/b.txt", ""));
    r.Release("runs");
    EXPECT_FALSE(r.Reserved("/nowhere/b.txt", ""));
    for (const char* id : {"waits", "runs"}) {
      EXPECT_EQ(r.Cancelled(id), c.Cancelled) << id;
      EXPECT_EQ(r.Broken(id), c.Broken) << id;
    }
  }
}

} // namespace
