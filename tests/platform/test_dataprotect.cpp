// Sealing of secrets for the current user, and the key store behind it.

#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every test gets its own home, so no real user's key is ever touched.
class DataProtect : public ::testing::Test {
protected:
  void SetUp() override {
    platform::SetEnv("HOME", Tmp.Path());
    platform::SetEnv("XDG_CONFIG_HOME", Tmp.File("config"));
    platform::SetEnv("XDG_DATA_HOME", Tmp.File("data"));
  }
  std::string KeyDir() const { return Tmp.File("config") + "/velmora-keys"; }
  std::string KeyFile() const { return KeyDir() + "/data.key"; }

  vltest::TTempDir Tmp;
};

TEST_F(DataProtect, RoundTripsAndUsesTheDocumentedLayout) {
  const std::vector<std::string> plains = {
      "", "k", std::string(64, 'a'), std::string("bin\0ary\xff", 8), std::string(100000, 'x')};
  for (const std::string& plain : plains) {
    const std::string sealed = platform::ProtectData(plain);
    ASSERT_EQ(sealed.size(), 1 + 12 + plain.size() + 16) << plain.size();
    EXPECT_EQ(sealed[0], '\x01');
    if (plain.size() >= 8) {
      EXPECT_EQ(sealed.find(plain), std::string::npos);
    }
    std::string back = "junk";
    ASSERT_TRUE(platform::UnprotectData(sealed, back)) << plain.size();
    EXPECT_EQ(back, plain);
  }
  // A fresh nonce every time: the same secret never seals to the same bytes.
  EXPECT_NE(platform::ProtectData("same"), platform::ProtectData("same"));
}

TEST_F(DataProtect, KeyFileIsPrivateAndKeptApartFromUserData) {
  platform::ProtectData("secret");
  ASSERT_TRUE(fs::is_regular_file(KeyFile()));
  EXPECT_EQ(fs::file_size(KeyFile()), 32u);
  EXPECT_EQ(fs::status(KeyFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(KeyDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(Tmp.File("data")));

  // The key is made once and then reused.
  const std::string key = vltest::ReadFile(KeyFile());
  const std::string sealed = platform::ProtectData("again");
  EXPECT_EQ(vltest::ReadFile(KeyFile()), key);
  std::string plain;
  EXPECT_TRUE(platform::UnprotectData(sealed, plain));
  // No stray temporary files next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyDir()), fs::directory_iterator()), 1);
}

TEST_F(DataProtect, EveryFlippedBitAndEveryBadLengthFailsToOpen) {
  const std::string sealed = platform::ProtectData("relay secret");
  for (size_t i = 0; i < sealed.size() * 8; ++i) {
    std::string bad = sealed;
    bad[i / 8] = char(bad[i / 8] ^ (1 << (i % 8)));
    std::string plain = "junk";
    EXPECT_FALSE(platform::UnprotectData(bad, plain)) << "bit " << i;
    EXPECT_TRUE(plain.empty());
  }
  for (const std::string& bad : {std::string(), sealed.substr(0, 28), sealed.substr(0, 29),
                                 sealed.substr(0, sealed.size() - 1), sealed + "x",
                                 std::string("plain text that was never sealed")}) {
    std::string plain;
    EXPECT_FALSE(platform::UnprotectData(bad, plain)) << bad.size();
  }
}

TEST_F(DataProtect, DataSealedUnderAnotherKeyDoesNotOpen) {
  const std::string sealed = platform::ProtectData("secret");
  fs::remove(KeyFile());
  std::string plain;
  // No key at all: nothing of ours can be sealed, and opening makes no key.
  EXPECT_FALSE(platform::UnprotectData(sealed, plain));
  EXPECT_FALSE(fs::exists(KeyFile()));
  platform::ProtectData("new key");
  EXPECT_FALSE(platform::UnprotectData(sealed, plain));
}

// A key file of the wrong size opens nothing, and the next seal sets it
// aside for a fresh key instead of stopping the program.
TEST_F(DataProtect, DamagedKeyFileOpensNothingAndIsReplacedWhenSealing) {
  platform::ProtectData("first use makes the key");
  const std::string key = vltest::ReadFile(KeyFile());
  for (const std::string& damaged : {key.substr(0, 31), key + "x", std::string()}) {
    SCOPED_TRACE(damaged.size());
    const std::string sealed = platform::ProtectData("secret");
    vltest::WriteFile(KeyFile(), damaged);
    std::string plain = "x";
    EXPECT_FALSE(platform::UnprotectData(sealed, plain));
    EXPECT_EQ(plain, "");
    const std::string fresh = platform::ProtectData("again");
    EXPECT_EQ(fs::file_size(KeyFile()), 32u);
    EXPECT_EQ(vltest::ReadFile(KeyFile() + ".damaged"), damaged);
    ASSERT_TRUE(platform::UnprotectData(fresh, plain));
    EXPECT_EQ(plain, "again");
  }
}

TEST_F(DataProtect, UnusableKeyStoreThrowsInsteadOfPassingForUnsealedData) {
  const std::string sealed = platform::ProtectData("secret");
  const std::string key = vltest::ReadFile(KeyFile());
  struct TCase {
    const char* Name;
    std::function<void()> Break;
  };
  const std::vector<TCase> cases = {
      {"group readable",
       [&] { fs::permissions(KeyFile(), fs::perms::group_read, fs::perm_options::add); }},
      {"others readable",
       [&] { fs::permissions(KeyFile(), fs::perms::others_read, fs::perm_options::add); }},
      {"folder writable by others",
       [&] { fs::permissions(KeyDir(), fs::perms::others_write, fs::perm_options::add); }},
      {"key is a folder",
       [&] {
         fs::remove(KeyFile());
         fs::create_directory(KeyFile());
       }},
      {"key is a link",
       [&] {
         fs::remove(KeyFile());
         vltest::WriteFile(Tmp.File("elsewhere"), key);
         fs::permissions(Tmp.File("elsewhere"), fs::perms::owner_read | fs::perms::owner_write,
                         fs::perm_options::replace);
         fs::create_symlink(Tmp.File("elsewhere"), KeyFile());
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Break();
    std::string plain;
    EXPECT_THROW(platform::UnprotectData(sealed, plain), std::runtime_error);
    EXPECT_THROW(platform::ProtectData("x"), std::runtime_error);
    // Restore a good store for the next case.
    fs::remove_all(KeyDir());
    fs::create_directory(KeyDir());
    fs::permissions(KeyDir(), fs::perms::owner_all, fs::perm_options::replace);
    vltest::WriteFile(KeyFile(), key);
    fs::permissions(KeyFile(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    ASSERT_TRUE(platform::UnprotectData(sealed, plain));
  }
}

TEST_F(DataProtect, ConcurrentFirstUseAgreesOnOneKey) {
  // Several sealers racing to create the key: all must end up with the same
  // one, or some of the sealed values could never be opened again.
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go)
        std::this_thread::yield();
      try {
        sealed[size_t(i)] = platform::ProtectData("value " + std::to_string(i));
      } catch (...) {
        ++failures;
      }
    });
  go = true;
  for (auto& t : threads)
    t.join();
  ASSERT_EQ(failures, 0);
  for (int i = 0; i < kThreads; ++i) {
    std::string plain;
    ASSERT_TRUE(platform::UnprotectData(sealed[size_t(i)], plain)) << i;
    EXPECT_EQ(plain, "value " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(KeyDir()), fs::directory_iterator()), 1);
}

} // namespace
