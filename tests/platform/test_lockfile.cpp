// The one-copy lock beside a settings file, and the clean-up of what an
// interrupted atomic write leaves behind.

#include "platform/lockfile.h"
#include "platform/platform.h"
#include "storage/vlsettings.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(LockFile, ExcludesASecondHolderUntilReleased) {
  vltest::TTempDir tmp;
  const std::string path = tmp.File("velmora.ini.lock");
  platform::TLockFile first(path), second(path);
  ASSERT_TRUE(first.TryLock());
  EXPECT_TRUE(first.Locked());
  EXPECT_TRUE(first.TryLock()) << "locking again what one holds is no error";

  EXPECT_FALSE(second.TryLock());
  EXPECT_FALSE(second.Locked());
  EXPECT_EQ(second.OwnerPid(), platform::CurrentProcessId());

  first.Unlock();
  EXPECT_FALSE(fs::exists(path)) << "a released lock leaves no file behind";
  ASSERT_TRUE(second.TryLock());
  EXPECT_EQ(second.OwnerPid(), 0);
  EXPECT_FALSE(first.TryLock());
  EXPECT_EQ(first.OwnerPid(), platform::CurrentProcessId());
}

TEST(LockFile, EndsWithTheObject) {
  vltest::TTempDir tmp;
  const std::string path = tmp.File("a.lock");
  {
    platform::TLockFile held(path);
    ASSERT_TRUE(held.TryLock());
  }
  platform::TLockFile again(path);
  EXPECT_TRUE(again.TryLock());
}

TEST(LockFile, AFolderThatIsMissingIsAnError) {
  vltest::TTempDir tmp;
  platform::TLockFile lock(tmp.File("missing/velmora.ini.lock"));
  EXPECT_THROW(lock.TryLock(), std::runtime_error);
  EXPECT_FALSE(lock.Locked());
}

// Files with a last change "age" seconds ago.
void makeFile(const std::string& path, int age) {
  platform::AppendToFile(path, "x");
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

TEST(StaleTempFiles, OnlyOldTemporariesOfAtomicWritesGo) {
  vltest::TTempDir tmp;
  struct TCase {
    const char* Name;
    int Age;
    bool Removed;
  };
  const std::vector<TCase> cases = {
      {"velmora.ini.tmp-0123456789ab", 3600, true},
      {"update.ini.tmp-ffffffffffff", 61, true},
      {"velmora.ini.tmp-0123456789ac", 5, false},    // a write may be under way
      {"velmora.ini.tmp-0123456789AD", 3600, false}, // not what the writer makes
      {"velmora.ini.tmp-0123456789abc", 3600, false},
      {"velmora.ini.tmp-0123456789a", 3600, false},
      {"notes.tmp-draft", 3600, false},
      {".tmp-0123456789ab", 3600, false},
      {"velmora.ini", 3600, false},
  };
  for (const TCase& c : cases)
    makeFile(tmp.File(c.Name), c.Age);
  fs::create_directory(tmp.File("history.tmp-0123456789ab"));

  EXPECT_EQ(platform::RemoveStaleTempFiles(tmp.Path(), 60), 2);
  for (const TCase& c : cases)
    EXPECT_EQ(fs::exists(tmp.File(c.Name)), !c.Removed) << c.Name;
  // With no age limit the fresh temporary goes too, but a folder of such a
  // name never does (aged this way rather than by its time, which MinGW's
  // library cannot set on a folder).
  EXPECT_EQ(platform::RemoveStaleTempFiles(tmp.Path(), 0), 1);
  EXPECT_FALSE(fs::exists(tmp.File("velmora.ini.tmp-0123456789ac")));
  EXPECT_TRUE(fs::is_directory(tmp.File("history.tmp-0123456789ab")));
  EXPECT_EQ(platform::RemoveStaleTempFiles(tmp.File("missing"), 60), 0);
}

TEST(StaleTempFiles, LoadingTheSettingsClearsThem) {
  vltest::TTempDir tmp;
  platform::SetEnv("HOME", tmp.Path());
  platform::SetEnv("XDG_CONFIG_HOME", tmp.File("config"));
  fs::create_directory(tmp.File("cfg"));
  const std::string orphan = tmp.File("cfg/velmora.ini.tmp-00112233aabb");
  const std::string fresh = tmp.File("cfg/velmora.ini.tmp-00112233aabc");
  makeFile(orphan, 120);
  makeFile(fresh, 0);
  TVLSettings settings(tmp.File("cfg/velmora.ini"));
  settings.Load();
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(tmp.File("cfg/velmora.ini")));
}

} // namespace
