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

// The reader works in blocks from the end (256 KiB now, 64 KiB before); a
// line end split across two blocks, or lying right at a block's start, must
// neither add an empty line nor lose one. The long line before the separator
// makes the second block hold no other line end, so a miscounted one shows.
TEST_F(History, LineEndsAtBlockBoundaries) {
  for (const size_t Block : {size_t(64 * 1024), size_t(256 * 1024)})
    for (const std::string sep : {"\r\n", "\r", "\n"}) {
      for (int shift = -2; shift <= 2; ++shift) {
        // The first block read (the last Block bytes) starts at or near the
        // end of sep.
        const size_t restSize = Block - (sep.size() - 1) + size_t(shift);
        // Lines of 64 bytes: few enough to stay quick under the sanitizers.
        const std::string line = std::string(63, 'a') + "\n";
        std::string rest;
        while (rest.size() + line.size() <= restSize)
          rest += line;
        rest.insert(0, restSize - rest.size(), 'z');
        const std::string text = "first\r\n" + std::string(3 * Block, 'q') + sep + rest;
        Write(text);
        const TLines all = splitAll(text);
        for (size_t n : {size_t(1), all.size() - 3, all.size() - 2, all.size() - 1, all.size()}) {
          EXPECT_EQ(LoadHistory(Dir(), "peer", int(n)), lastOf(all, n))
              << "block " << Block << " sep " << sep.size() << " shift " << shift << " n " << n;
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
  // Lines longer than the reader's block, short ones between them, and a
  // last one without its line end: read straight into each line's string.
  text.clear();
  for (int i = 0; i < 5; ++i)
    text +=
        std::string(700001 + size_t(i), char('k' + i)) + "\r\nshort\r" + std::to_string(i) + "\n";
  text += std::string(300000, 'z');
  Write(text);
  const TLines all = splitAll(text);
  for (size_t n : {size_t(1), size_t(2), size_t(7), all.size() - 1, all.size()})
    EXPECT_EQ(LoadHistory(Dir(), "peer", int(n)), lastOf(all, n)) << n;
}

// The folder is made when the first line needs it, and again when it was
// removed meanwhile.
TEST_F(History, AppendMakesTheFolderWhenItIsGone) {
  AppendHistory(Dir() + "deeper/", "peer", "one");
  fs::remove_all(Dir());
  AppendHistory(Dir() + "deeper/", "peer", "two");
  EXPECT_EQ(LoadHistory(Dir() + "deeper/", "peer", 200), TLines{"two"});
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

// Search: what a hit says (line number, stamp, text) for a table of texts
// and line ends, checked against the plain split of the same file.
TEST_F(History, SearchFindsLinesWithTheirStamps) {
  const std::string text = "[2026-12-01 10:05] Ann: Hello World\r\n"
                           "[2026-12-01 10:06] Bob: multi\r\n"
                           "        second LINE with world\r\n"
                           "----------------------------------------\n"
                           "        indented but after a separator world\r"
                           "[2026-12-02 08:00] *** Größe WORLD\n"
                           "no stamp, world, no line end";
  Write(text);
  const TLines all = splitAll(text);
  struct {
    std::string query;
    std::vector<int64_t> lines;
    std::vector<std::string> times;
  } cases[] = {
      {"world",
       {0, 2, 4, 5, 6},
       {"2026-12-01 10:05", "2026-12-01 10:06", "", "2026-12-02 08:00", ""}},
      {"WoRlD",
       {0, 2, 4, 5, 6},
       {"2026-12-01 10:05", "2026-12-01 10:06", "", "2026-12-02 08:00", ""}},
      {"line", {2, 6}, {"2026-12-01 10:06", ""}},
      // Only A-Z fold: the UTF-8 of ö matches itself and nothing else.
      {"größe", {5}, {"2026-12-02 08:00"}},
      {"GRÖSSE", {}, {}},
      {"Bob: multi", {1}, {"2026-12-01 10:06"}},
      {"nowhere", {}, {}},
      {"", {}, {}},
      {"multi\r\n", {}, {}},
  };
  for (const auto& c : cases) {
    const auto hits = SearchHistory(Dir(), "peer", c.query, 100);
    ASSERT_EQ(hits.size(), c.lines.size()) << c.query;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].PeerId, "peer");
      EXPECT_EQ(hits[i].Line, c.lines[i]) << c.query;
      EXPECT_EQ(hits[i].Time, c.times[i]) << c.query << " " << i;
      EXPECT_EQ(hits[i].Text, all[size_t(hits[i].Line)]) << c.query;
    }
  }
  EXPECT_EQ(SearchHistory(Dir(), "peer", "world", 2).size(), 2u);
  EXPECT_TRUE(SearchHistory(Dir(), "nobody", "world", 100).empty());

  // The lines around a hit, as the chat window shows them.
  EXPECT_EQ(LoadHistoryRange(Dir(), "peer", 2, 3), TLines(all.begin() + 2, all.begin() + 5));
  EXPECT_EQ(LoadHistoryRange(Dir(), "peer", -4, 2), TLines(all.begin(), all.begin() + 2));
  EXPECT_EQ(LoadHistoryRange(Dir(), "peer", 5, 100), TLines(all.begin() + 5, all.end()));
  EXPECT_TRUE(LoadHistoryRange(Dir(), "peer", 7, 3).empty());
  EXPECT_TRUE(LoadHistoryRange(Dir(), "nobody", 0, 3).empty());
}

// Line numbers stay right where a CR LF or a line falls across the reader's
// blocks (1 MiB), and a match is found in a line longer than a block.
TEST_F(History, SearchAcrossBlocks) {
  constexpr size_t Block = 1024 * 1024;
  for (size_t shift : {size_t(0), size_t(1), size_t(2)}) {
    std::string text = "needle first\r\n";
    while (text.size() + 20 < Block - shift)
      text += "[2026-01-01 00:00] x\r\n";
    text.resize(Block - 1 - shift, 'y');
    text += "\r\nNeedle after the boundary\r\n";
    text += std::string(3 * Block, 'z') + "needle" + std::string(10, 'z') + "\n";
    text += "[2026-01-01 00:00] last needle";
    Write(text);
    const TLines all = splitAll(text);
    const auto hits = SearchHistory(Dir(), "peer", "needle", 100);
    ASSERT_EQ(hits.size(), 4u) << shift;
    EXPECT_EQ(hits[0].Line, 0);
    for (const auto& h : hits)
      EXPECT_EQ(h.Text, all[size_t(h.Line)]) << shift << " line " << h.Line;
    EXPECT_EQ(hits[3].Line, int64_t(all.size()) - 1);
    EXPECT_EQ(hits[3].Time, "2026-01-01 00:00");
  }
}

TEST_F(History, SearchAllGoesThroughEveryPeer) {
  EXPECT_TRUE(SearchAllHistory(Dir(), "hi", 10).empty()); // no folder yet
  AppendHistory(Dir(), "b-peer", "[2026-01-02 00:00] B: hi there");
  AppendHistory(Dir(), "a-peer", "[2026-01-01 00:00] A: hi");
  AppendHistory(Dir(), "a-peer", "[2026-01-01 00:01] A: bye");
  AppendHistory(Dir(), "a-peer", "[2026-01-01 00:02] A: Hi again");
  vltest::WriteFile(Dir() + "notes.txt", "hi, not a history");
  fs::create_directories(Dir() + "dir.log");
  const auto hits = SearchAllHistory(Dir(), "hi", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].PeerId, "a-peer");
  EXPECT_EQ(hits[0].Line, 0);
  EXPECT_EQ(hits[1].PeerId, "a-peer");
  EXPECT_EQ(hits[1].Line, 2);
  EXPECT_EQ(hits[2].PeerId, "b-peer");
  EXPECT_EQ(hits[2].Text, "[2026-01-02 00:00] B: hi there");
  EXPECT_EQ(SearchAllHistory(Dir(), "hi", 2).size(), 2u);
}

} // namespace
