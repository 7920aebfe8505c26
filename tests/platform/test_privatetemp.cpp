// The user's private temporary folder and exclusive file creation: what the
// update writes must not land where another local user pointed it.

#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

// Sets the environment variables of the case and puts them back afterwards.
class PrivateTemp : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"})
      Saved.emplace_back(name, platform::GetEnv(name));
    platform::SetEnv("HOME", Dir.File("home"));
    platform::UnsetEnv("XDG_RUNTIME_DIR");
    platform::UnsetEnv("XDG_CACHE_HOME");
  }
  void TearDown() override {
    for (const auto& [name, value] : Saved) {
      if (value.empty())
        platform::UnsetEnv(name);
      else
        platform::SetEnv(name, value);
    }
  }
  static fs::perms modeOf(const std::string& path) {
    return fs::symlink_status(path).permissions() & fs::perms::all;
  }
  vltest::TTempDir Dir;
  std::vector<std::pair<std::string, std::string>> Saved;
};

TEST_F(PrivateTemp, RuntimeFolderFirstThenCacheMadePrivate) {
  fs::create_directories(Dir.File("run"));
  platform::SetEnv("XDG_RUNTIME_DIR", Dir.File("run") + "/");
  EXPECT_EQ(platform::PrivateTempDir(), Dir.File("run/velmora"));
  EXPECT_EQ(modeOf(Dir.File("run/velmora")), fs::perms::owner_all);

  // Without a runtime folder: the cache folder, made when missing.
  platform::UnsetEnv("XDG_RUNTIME_DIR");
  EXPECT_EQ(platform::PrivateTempDir(), Dir.File("home/.cache/velmora"));
  EXPECT_EQ(modeOf(Dir.File("home/.cache/velmora")), fs::perms::owner_all);
  platform::SetEnv("XDG_CACHE_HOME", Dir.File("cache"));
  EXPECT_EQ(platform::PrivateTempDir(), Dir.File("cache/velmora"));

  // A folder of ours that others could open is closed again.
  fs::permissions(Dir.File("cache/velmora"), fs::perms::all);
  EXPECT_EQ(platform::PrivateTempDir(), Dir.File("cache/velmora"));
  EXPECT_EQ(modeOf(Dir.File("cache/velmora")), fs::perms::owner_all);
}

TEST_F(PrivateTemp, PlantedLinksAndFilesAreNotUsed) {
  // A link in the runtime folder's place (to a folder the planter chose) is
  // passed over for the cache folder, and the link's target stays untouched.
  fs::create_directories(Dir.File("run"));
  fs::create_directories(Dir.File("elsewhere"));
  fs::create_directory_symlink(Dir.File("elsewhere"), Dir.File("run/velmora"));
  platform::SetEnv("XDG_RUNTIME_DIR", Dir.File("run"));
  platform::SetEnv("XDG_CACHE_HOME", Dir.File("cache"));
  EXPECT_EQ(platform::PrivateTempDir(), Dir.File("cache/velmora"));
  EXPECT_NE(modeOf(Dir.File("elsewhere")), fs::perms::owner_all);

  // When the cache's place is taken too (a file, a link), there is no folder.
  fs::remove_all(Dir.File("cache/velmora"));
  vltest::WriteFile(Dir.File("cache/velmora"), "not a folder");
  EXPECT_THROW(platform::PrivateTempDir(), std::runtime_error);
  fs::remove(Dir.File("cache/velmora"));
  fs::create_directory_symlink(Dir.File("elsewhere"), Dir.File("cache/velmora"));
  EXPECT_THROW(platform::PrivateTempDir(), std::runtime_error);
}

// A folder below the private one keeps the same rules: made closed, an
// open one of ours tightened, a link in its place refused and its target
// left alone.
TEST_F(PrivateTemp, FoldersBelowItKeepItsRules) {
  platform::SetEnv("XDG_CACHE_HOME", Dir.File("cache"));
  const std::string base = platform::PrivateTempDir();
  platform::MakePrivateFolder(base + "/made");
  EXPECT_EQ(modeOf(base + "/made"), fs::perms::owner_all);
  EXPECT_TRUE(platform::IsOwnFolder(base + "/made"));
  fs::permissions(base + "/made", fs::perms::all);
  platform::MakePrivateFolder(base + "/made");
  EXPECT_EQ(modeOf(base + "/made"), fs::perms::owner_all);

  fs::create_directories(Dir.File("elsewhere"));
  const fs::perms before = modeOf(Dir.File("elsewhere"));
  fs::create_directory_symlink(Dir.File("elsewhere"), base + "/linked");
  EXPECT_THROW(platform::MakePrivateFolder(base + "/linked"), std::runtime_error);
  EXPECT_FALSE(platform::IsOwnFolder(base + "/linked"));
  EXPECT_EQ(modeOf(Dir.File("elsewhere")), before);
  vltest::WriteFile(base + "/file", "x");
  EXPECT_THROW(platform::MakePrivateFolder(base + "/file"), std::runtime_error);
  EXPECT_FALSE(platform::IsOwnFolder(base + "/file"));
}

TEST_F(PrivateTemp, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  fs::create_directories(Dir.File("cache/velmora"));
  fs::permissions(Dir.File("cache/velmora"), fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(::chown(Dir.File("cache/velmora").c_str(), 65534, 65534), 0);
  platform::SetEnv("XDG_CACHE_HOME", Dir.File("cache"));
  EXPECT_THROW(platform::PrivateTempDir(), std::runtime_error);
  EXPECT_FALSE(platform::IsOwnFolder(Dir.File("cache/velmora")));
}

TEST(CreateNewFile, OnlyWhenTheNameIsFree) {
  vltest::TTempDir dir;
  EXPECT_TRUE(platform::CreateNewFile(dir.File("new")));
  EXPECT_EQ(fs::status(dir.File("new")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(platform::CreateNewFile(dir.File("new"))); // exists
  // A dangling link is not followed: its target is not created.
  fs::create_symlink(dir.File("target"), dir.File("link"));
  EXPECT_FALSE(platform::CreateNewFile(dir.File("link")));
  EXPECT_FALSE(fs::exists(dir.File("target")));
  EXPECT_FALSE(platform::CreateNewFile(dir.File("missing/folder/file")));
}

#else

TEST(PrivateTemp, IsTheUsersTemporaryFolderOnWindows) {
  EXPECT_EQ(platform::PrivateTempDir(), platform::TempDir());
  EXPECT_EQ(platform::PrivateTempDir(true), platform::TempDir());
}

#endif

} // namespace
