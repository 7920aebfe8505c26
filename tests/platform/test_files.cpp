// Whole-file replacement while other programs have the file open.

#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

class AtomicWrite : public ::testing::Test {
protected:
  vltest::TTempDir Dir;
  const std::string File = Dir.File("velmora.ini");
};

TEST_F(AtomicWrite, CreatesAndReplaces) {
  platform::WriteFileAtomic(File, "first");
  EXPECT_EQ(vltest::ReadFile(File), "first");
  platform::WriteFileAtomic(File, std::string("second\0binary", 13));
  EXPECT_EQ(vltest::ReadFile(File), std::string("second\0binary", 13));
  EXPECT_EQ(namesIn(Dir.Path()), std::vector<std::string>{"velmora.ini"});
}

// Another copy of the program reading the settings (readers share delete)
// must not make saving fail, as Windows' classic rename rules would.
TEST_F(AtomicWrite, ReplacesAFileThatAReaderHasOpen) {
  // Wine 8 has no rename with POSIX semantics (FileRenameInfoEx gives
  // ERROR_INVALID_PARAMETER) and keeps the classic rules; the retry for a
  // reader that lets go soon is what it can show (next test).
  if (vltest::UnderWine()) GTEST_SKIP() << "Wine renames with classic rules only";
  platform::WriteFileAtomic(File, "old");
  {
    auto reader = vltest::HoldOpen(File, "all");
    platform::WriteFileAtomic(File, "new");
    EXPECT_EQ(vltest::ReadFile(File), "new");
  }
  EXPECT_EQ(vltest::ReadFile(File), "new");
  // No temporary file left over, once the reader has let go of the old one.
  EXPECT_TRUE(vltest::WaitFor(
      [&] { return namesIn(Dir.Path()) == std::vector<std::string>{"velmora.ini"}; }, 5000));
}

// A reader that lets go after a moment: where only the classic rename is
// available, the short retry gets past it.
TEST_F(AtomicWrite, WaitsBrieflyForAReaderToLetGo) {
  platform::WriteFileAtomic(File, "old");
  auto reader = vltest::HoldOpen(File, "all", 100);
  platform::WriteFileAtomic(File, "new");
  EXPECT_EQ(vltest::ReadFile(File), "new");
}

#ifdef _WIN32
// A reader that does not share deleting keeps the name: saving fails with
// the file's name, after a short retry, and leaves the old file and no
// temporary one.
TEST_F(AtomicWrite, AReaderThatSharesNoDeleteMakesItFailCleanly) {
  platform::WriteFileAtomic(File, "old");
  auto reader = vltest::HoldOpen(File, "rw");
  try {
    platform::WriteFileAtomic(File, "new");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot write " + File + ": ", 0), 0u) << e.what();
  }
  reader.reset();
  EXPECT_EQ(vltest::ReadFile(File), "old");
  EXPECT_EQ(namesIn(Dir.Path()), std::vector<std::string>{"velmora.ini"});
}
#endif

} // namespace
