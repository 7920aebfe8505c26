// The file primitives that received files rely on: creating only a new file
// and never through a link, renaming with and without replacing, and
// telling whether a path still names the file that was written.

#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using platform::TFileStream;

namespace {

TEST(Files, CreateNewRefusesEveryTakenNameAndNeverFollowsALink) {
  vltest::TTempDir dir;
  const std::string path = dir.File("x"), target = dir.File("target");
  const bool links = vltest::CanMakeLinks(dir.Path());
  struct TCase {
    const char* Name;
    std::function<void()> Plant;
    bool Created;
    bool Link = false;
  };
  const std::vector<TCase> cases = {
      {"free", [] {}, true},
      {"a file", [&] { vltest::WriteFile(path, "old"); }, false},
      {"a link that points nowhere", [&] { fs::create_symlink(target, path); }, false, true},
      {"a link to a file",
       [&] {
         vltest::WriteFile(target, "old");
         fs::create_symlink(target, path);
       },
       false, true},
      {"a folder", [&] { fs::create_directory(path); }, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Link && !links) continue;
    fs::remove_all(path);
    fs::remove_all(target);
    c.Plant();
    try {
      TFileStream f(path, TFileStream::fmCreateNew);
      f.Write("new", 3);
      f.Close();
      EXPECT_TRUE(c.Created);
      EXPECT_EQ(vltest::ReadFile(path), "new");
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.Created) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Cannot create " + path + ": ", 0), 0u) << e.what();
    }
    // Whatever was there is as it was; nothing was written through a link.
    if (fs::exists(target)) {
      EXPECT_EQ(vltest::ReadFile(target), "old");
    }
    EXPECT_TRUE(fs::exists(target) == (std::string(c.Name) == "a link to a file"));
  }
  EXPECT_TRUE(platform::EntryExists(path));
  EXPECT_FALSE(platform::EntryExists(dir.File("missing")));
  if (!links) GTEST_SKIP() << "link cases: " << vltest::NoLinksHere;
  fs::remove_all(path);
  fs::create_symlink(target, path);
  EXPECT_TRUE(platform::EntryExists(path)); // FileExists says no to this one
  EXPECT_FALSE(platform::FileExists(path));
}

// What the program reads back of its own kept files: only a regular file of
// this user's, looked at as it is; anything else is no file of ours.
TEST(Files, OwnFilesAreRegularFilesOfThisUserNeverLinks) {
  vltest::TTempDir dir;
  const std::string path = dir.File("x"), target = dir.File("target");
  vltest::WriteFile(target, "secret");
  struct TCase {
    const char* Name;
    std::function<bool()> Plant; // false: cannot be set up here
    int64_t Size;                // -1: not ours
  };
  const std::vector<TCase> cases = {
      {"a file", [&] { return vltest::WriteFile(path, "abc"), true; }, 3},
      {"nothing", [] { return true; }, -1},
      {"a folder", [&] { return fs::create_directory(path); }, -1},
      {"a link to a file",
       [&] { return vltest::CanMakeLinks(dir.Path()) && (fs::create_symlink(target, path), true); },
       -1},
#ifndef _WIN32
      {"a pipe", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, -1},
      {"another user's file",
       [&] {
         vltest::WriteFile(path, "abc");
         return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
       },
       -1},
#endif
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(path);
    if (!c.Plant()) continue;
    EXPECT_EQ(platform::OwnFileSize(path), c.Size);
    try {
      TFileStream f(path, TFileStream::fmReadOwn);
      char buf[16] = {};
      EXPECT_EQ(f.Read(buf, sizeof buf), 3u);
      EXPECT_GE(c.Size, 0);
    } catch (const std::runtime_error& e) {
      EXPECT_LT(c.Size, 0) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("Cannot open " + path, 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(vltest::ReadFile(target), "secret");
}

// A tree removed without following a link, at any depth: links go as
// links, what they point to stays.
TEST(Files, RemoveTreeNeverFollowsALink) {
  vltest::TTempDir dir;
  if (!vltest::CanMakeLinks(dir.Path())) GTEST_SKIP() << vltest::NoLinksHere;
  fs::create_directories(dir.File("outside/folder"));
  vltest::WriteFile(dir.File("outside/folder/keep.txt"), "keep");
  vltest::WriteFile(dir.File("outside/file.txt"), "keep");
  fs::create_directories(dir.File("tree/a/b"));
  vltest::WriteFile(dir.File("tree/a/b/f"), "x");
  vltest::WriteFile(dir.File("tree/top"), "x");
  fs::create_directory_symlink(dir.File("outside/folder"), dir.File("tree/to-folder"));
  fs::create_directory_symlink(dir.File("outside/folder"), dir.File("tree/a/b/deeper"));
  fs::create_symlink(dir.File("outside/file.txt"), dir.File("tree/a/to-file"));
  fs::create_symlink(dir.File("nowhere"), dir.File("tree/dangling"));
  // A link given itself goes, not what it points to.
  fs::create_directory_symlink(dir.File("outside"), dir.File("link"));
  EXPECT_TRUE(platform::RemoveTree(dir.File("link")));
  EXPECT_TRUE(platform::RemoveTree(dir.File("tree")));
  EXPECT_FALSE(platform::EntryExists(dir.File("tree")));
  EXPECT_FALSE(platform::EntryExists(dir.File("link")));
  EXPECT_EQ(vltest::ReadFile(dir.File("outside/folder/keep.txt")), "keep");
  EXPECT_EQ(vltest::ReadFile(dir.File("outside/file.txt")), "keep");
  EXPECT_FALSE(platform::RemoveTree(dir.File("tree")));
}

TEST(Files, RenameReplacesOnlyWhenAsked) {
  vltest::TTempDir dir;
  const std::string from = dir.File("from"), to = dir.File("to"), outside = dir.File("outside");
  // A free name, then a taken one without and with replacing.
  vltest::WriteFile(from, "1");
  EXPECT_TRUE(platform::RenameFile(from, to, false));
  EXPECT_EQ(vltest::ReadFile(to), "1");
  EXPECT_FALSE(fs::exists(from));
  vltest::WriteFile(from, "2");
  EXPECT_FALSE(platform::RenameFile(from, to, false));
  EXPECT_EQ(vltest::ReadFile(from), "2");
  EXPECT_EQ(vltest::ReadFile(to), "1");
  EXPECT_TRUE(platform::RenameFile(from, to, true));
  EXPECT_EQ(vltest::ReadFile(to), "2");
  // A rename that fails for another reason names both paths.
  for (bool replace : {false, true}) {
    try {
      platform::RenameFile(dir.File("missing"), to, replace);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(
                    "Cannot rename " + dir.File("missing") + " to " + to + ": ", 0),
                0u)
          << e.what();
    }
  }
  // A link at the new name counts as taken, and replacing replaces the link.
  if (!vltest::CanMakeLinks(dir.Path())) GTEST_SKIP() << "link cases: " << vltest::NoLinksHere;
  fs::remove(to);
  fs::create_symlink(outside, to);
  vltest::WriteFile(from, "3");
  EXPECT_FALSE(platform::RenameFile(from, to, false));
  EXPECT_TRUE(fs::is_symlink(to));
  EXPECT_TRUE(platform::RenameFile(from, to, true));
  EXPECT_FALSE(fs::is_symlink(to));
  EXPECT_EQ(vltest::ReadFile(to), "3");
  EXPECT_FALSE(fs::exists(outside));
}

TEST(Files, IdentityFollowsTheFileNotItsName) {
  vltest::TTempDir dir;
  platform::TFileIdentity written, seen;
  {
    // Taken from the open file, as a receive does before it closes it.
    TFileStream f(dir.File("a"), TFileStream::fmCreateNew);
    written = f.Identity();
    ASSERT_TRUE(platform::PathIdentity(dir.File("a"), seen));
    EXPECT_TRUE(seen == written);
  }
  // Renamed (closed: Windows shares a file being written with nobody): the
  // new name is the same file; a file put at the old name is another one.
  ASSERT_TRUE(platform::RenameFile(dir.File("a"), dir.File("b"), false));
  ASSERT_TRUE(platform::PathIdentity(dir.File("b"), seen));
  EXPECT_TRUE(seen == written);
  vltest::WriteFile(dir.File("a"), "other");
  ASSERT_TRUE(platform::PathIdentity(dir.File("a"), seen));
  EXPECT_FALSE(seen == written);
  // Nothing is nothing; a link is itself, not what it points at.
  EXPECT_FALSE(platform::PathIdentity(dir.File("missing"), seen));
  if (!vltest::CanMakeLinks(dir.Path())) GTEST_SKIP() << "link case: " << vltest::NoLinksHere;
  fs::create_symlink(dir.File("b"), dir.File("link"));
  ASSERT_TRUE(platform::PathIdentity(dir.File("link"), seen));
  EXPECT_FALSE(seen == written);
}

} // namespace
