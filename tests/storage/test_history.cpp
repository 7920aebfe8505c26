// The conversation history store: file names, appending, and reading the
// last lines back from the end of a file.

#include "platform/platform.h"
#include "storage/history.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using TLines = std::vector<std::string>;

// Plain whole-text split, the reference for the block-wise reader.
TLines splitAll(const std::string& text) {
  TLines out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

TLines lastOf(const TLines& all, size_t n) {
  return all.size() <= n ? all : TLines(all.end() - long(n), all.end());
}

class History : public ::testing::Test {
protected:
  vltest::TTempDir Tmp;
  std::string Dir() const { return Tmp.File("history") + "/"; }
  std::string Log() const { return Dir() + "peer.log"; }
  void Write(const std::string& text) const {
    fs::create_directories(Dir());
    vltest::WriteFile(Log(), text);
  }
};

TEST(HistoryFileName, CleansTheId) {
  struct {
    std::string dir, id, expected;
  } cases[] = {
      {"h/", "0f8fad5b-d9cb-469f-a165-70867728950e", "h/0f8fad5b-d9cb-469f-a165-70867728950e.log"},
      // The system's separator added when missing.
      {"h", "Abc_09-z", "h" + std::string(1, platform::PathSeparator()) + "Abc_09-z.log"},
      {"h/", "a/b:c", "h/a_b_c.log"},
      {"h/", "x y.z\\..", "h/x_y_z___.log"},
      {"h/", "\xC3\xA9t\xE2\x82\xAC", "h/__t___.log"}, // one underscore per UTF-8 byte
      {"h/", std::string("a\0b", 3), "h/a_b.log"},
      {"h/", "", "h/.log"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HistoryFileName(c.dir, c.id), c.expected) << c.id;
}

TEST_F(History, AppendCreatesFolderAndFileWithCrLf) {
  const std::string dir = Tmp.File("a/b/history");
  AppendHistory(dir, "peer", "[2024-01-02 03:04] Me: hi");
  AppendHistory(dir, "peer", "        second");
  AppendHistory(dir, "other", "x");
  EXPECT_EQ(vltest::ReadFile(dir + "/peer.log"), "[2024-01-02 03:04] Me: hi\r\n        second\r\n");
  EXPECT_EQ(vltest::ReadFile(dir + "/other.log"), "x\r\n");
  EXPECT_EQ(LoadHistory(dir, "peer", 200), (TLines{"[2024-01-02 03:04] Me: hi", "        second"}));
}

TEST_F(History, LoadsTheLastLines) {
  std::string many;
  TLines all;
  for (int i = 1; i <= 250; ++i) {
    all.push_back("line " + std::to_string(i));
    many += all.back() + "\r\n";
  }
  struct {
    const char* name;
    std::string text;
    int maxLines;
    TLines expected;
  } cases[] = {
      {"250 lines", many, 200, lastOf(all, 200)},
      {"fewer than asked", many, 1000, all},
      {"just one", many, 1, {"line 250"}},
      {"none asked", many, 0, {}},
      {"mixed line ends", "a\r\nb\nc\rd\r\n", 200, {"a", "b", "c", "d"}},
      {"empty lines kept", "a\r\n\r\n\n\rb\r\r\n", 200, {"a", "", "", "", "b", ""}},
      {"no final line end", "a\r\nb", 200, {"a", "b"}},
      {"final lone CR", "a\rb\r", 1, {"b"}},
      {"empty file", "", 200, {}},
      {"only a line end", "\r\n", 200, {""}},
      {"UTF-8 kept as bytes", "\xC3\xA9\r\n\xFF\xFE x\n", 200, {"\xC3\xA9", "\xFF\xFE x"}},
  };
  for (const auto& c : cases) {
    Write(c.text);
    EXPECT_EQ(LoadHistory(Dir(), "peer", c.maxLines), c.expected) << c.name;
  }
}

// The reader works in 64 KiB blocks from the end; a line end split across
// two blocks, or lying right at a block's start, must neither add an empty
// line nor lose one. The long line before the separator makes the second
// block hold no other line end, so a miscounted one shows.
TEST_F(History, LineEndsAtBlockBoundaries) {
  const size_t Block = 64 * 1024;
  for (const std::string sep : {"\r\n", "\r", "\n"}) {
    for (int shift = -2; shift <= 2; ++shift) {
      // The first block read (the last Block bytes) starts at or near the
      // end of sep.
      const size_t restSize = Block - (sep.size() - 1) + size_t(shift);
      std::string rest;
      while (rest.size() + 3 <= restSize)
        rest += "ab\n";
      rest.insert(0, restSize - rest.size(), 'z');
      const std::string text = "first\r\n" + std::string(3 * Block, 'q') + sep + rest;
      Write(text);
      const TLines all = splitAll(text);
      for (size_t n : {size_t(1), all.size() - 3, all.size() - 2, all.size() - 1, all.size()}) {
        EXPECT_EQ(LoadHistory(Dir(), "peer", int(n)), lastOf(all, n))
            << "sep " << sep.size() << " shift " << shift << " n " << n;
      }
    }
  }
}

TEST_F(History, LongLinesSpanningManyBlocks) {
  std::string text;
  for (int i = 0; i < 6; ++i)
    text += std::string(100000 + size_t(i), char('a' + i)) + (i % 2 ? "\n" : "\r\n");
  Write(text);
  EXPECT_EQ(LoadHistory(Dir(), "peer", 4), lastOf(splitAll(text), 4));
}

TEST_F(History, FailuresAreSwallowed) {
  // Nothing there yet.
  EXPECT_TRUE(LoadHistory(Dir(), "peer", 200).empty());

  // A file where the folder should be: the line is lost, nothing throws.
  const std::string blocked = Tmp.File("blocked");
  vltest::WriteFile(blocked, "not a folder");
  EXPECT_NO_THROW(AppendHistory(blocked, "peer", "lost"));
  EXPECT_NO_THROW(AppendHistory(blocked + "/sub", "peer", "lost"));
  EXPECT_EQ(vltest::ReadFile(blocked), "not a folder");
  EXPECT_TRUE(LoadHistory(blocked, "peer", 200).empty());

  // A folder where the peer's file should be.
  fs::create_directories(Log());
  EXPECT_NO_THROW(AppendHistory(Dir(), "peer", "lost"));
  EXPECT_TRUE(fs::is_directory(Log()));
  EXPECT_TRUE(LoadHistory(Dir(), "peer", 200).empty());
}

} // namespace
