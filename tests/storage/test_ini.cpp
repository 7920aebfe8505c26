// The INI model: reading what people and other tools write, and writing back
// without losing anything the program does not know.

#include "storage/ini.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// All four texts hold the same two sections and three keys, so one set of expectations serves CR
// LF, LF, lone CR and a mixed text behind a byte order mark. The second text also stops without a
// final line end, and its last key must still be read.
TEST(Ini, ReadsEveryLineEndingWithOrWithoutBom) {
  const std::vector<std::string> texts = {
      "[A]\r\nk=1\r\nName=Bob\r\n[B]\r\nk=2\r\n",
      "[A]\nk=1\nName=Bob\n[B]\nk=2",
      "[A]\rk=1\rName=Bob\r[B]\rk=2\r",
      "\xEF\xBB\xBF[A]\r\nk=1\nName=Bob\r[B]\r\nk=2\r\n",
  };
  for (const std::string& text : texts) {
    // PrintToString escapes the control characters, so a failure shows which line endings the text
    // had.
    SCOPED_TRACE(testing::PrintToString(text));
    TIniFile ini;
    ini.Parse(text);
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ini.ReadString("A", "k"), "1");
    EXPECT_EQ(ini.ReadString("A", "Name"), "Bob");
    EXPECT_EQ(ini.ReadString("B", "k"), "2");
  }
}

// One text gathers the odd lines, and each case looks up a single key. Names match without regard
// to case, and the blanks around section names, keys and values are trimmed. Only the first equals
// sign splits a line, so "a value with = inside" stays whole.
TEST(Ini, LineRules) {
  TIniFile ini;
  ini.Parse("stray=before any section\r\n"
            "[ Main ]\r\n"
            "  Spaced  =  a value with = inside  \r\n"
            "\tTabbed\t=\tx\t\r\n"
            "Empty=\r\n"
            "; Hidden=comment\r\n"
            "# Hash=comment\r\n"
            "no equals sign here\r\n"
            "=no key\r\n"
            "dup=first\r\n"
            "DUP=second\r\n"
            "[main]\r\n"
            "other=in a second section of the same name\r\n");
  struct TCase {
    const char* Section;
    const char* Key;
    // An optional keeps a key that is present but empty apart from one that is not there: "Empty"
    // wants "" while "Missing" wants nullopt.
    std::optional<std::string> Want;
  };
  // For duplicates the first one counts: "dup" gives "first" although DUP follows it, and "other"
  // is not found because lookup stops at the first section called main and does not merge the
  // second.
  const std::vector<TCase> cases = {
      {"Main", "Spaced", "a value with = inside"},
      {"MAIN", "spaced", "a value with = inside"},
      {"main", "Tabbed", "x"},
      {"Main", "Empty", ""},
      {"Main", "Missing", std::nullopt},
      {"Main", "; Hidden", std::nullopt},
      {"Main", "Hidden", std::nullopt},
      {"Main", "# Hash", std::nullopt},
      {"Main", "", std::nullopt},
      {"Main", "dup", "first"},
      {"Main", "other", std::nullopt},
      {"", "stray", std::nullopt},
      {"Nowhere", "Spaced", std::nullopt},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ini.Find(c.Section, c.Key), c.Want) << c.Section << "/" << c.Key;
  // The default stands in for a missing key only; a present empty value is returned as it is.
  EXPECT_EQ(ini.ReadString("Main", "Missing", "def"), "def");
  EXPECT_EQ(ini.ReadString("Main", "Empty", "def"), "");
}

// Found by fuzzing: a second mark used to stay in the first line, so each
// save dropped one more and the file changed on every round.
TEST(Ini, RepeatedByteOrderMarksAreAllDropped) {
  TIniFile ini;
  ini.Parse("\xEF\xBB\xBF\xEF\xBB\xBF[A]\nk=1\n");
  EXPECT_EQ(ini.Serialize(), "[A]\r\nk=1\r\n");
  EXPECT_EQ(ini.Find("a", "k"), "1");
}

TEST(Ini, WritingKeepsEverythingElseInPlaceWithCrLfAndNoBom) {
  TIniFile ini;
  ini.Parse("\xEF\xBB\xBF; made by hand\n"
            "[Old]\n"
            "Keep = as written\n"
            "Change=1\n"
            "\n"
            "; about Other\n"
            "[Other]\n"
            "Zeta=z\n"
            "alpha=a\n");
  // The lookup ignores case, but the line keeps the spelling of the file: "Change=1" becomes
  // "Change=2", not "change=2".
  ini.WriteString("old", "change", "2");
  // A new key goes after the last key of its section and before the blank line, so the comment
  // about Other stays next to the section it describes.
  ini.WriteString("Old", "Added", "new");
  ini.WriteString("Old", "Keep", "as written"); // unchanged value: line untouched
  // A section that does not exist yet is added at the end, with a blank line before it.
  ini.WriteString("Fresh", "K", "v");
  EXPECT_EQ(ini.Serialize(), "; made by hand\r\n"
                             "[Old]\r\n"
                             "Keep = as written\r\n"
                             "Change=2\r\n"
                             "Added=new\r\n"
                             "\r\n"
                             "; about Other\r\n"
                             "[Other]\r\n"
                             "Zeta=z\r\n"
                             "alpha=a\r\n"
                             "\r\n"
                             "[Fresh]\r\n"
                             "K=v\r\n");
  EXPECT_EQ(ini.KeyNames("Other"), (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_TRUE(ini.DeleteKey("OLD", "added"));
  // The key went with the call before, so a second delete reports that nothing was removed.
  EXPECT_FALSE(ini.DeleteKey("Old", "added"));
  EXPECT_EQ(ini.KeyNames("Old"), (std::vector<std::string>{"Keep", "Change"}));
}

// The blank line separates sections, so the first section of an empty model gets none. Writing z
// after B exists must still put it under A, not at the end of the text.
TEST(Ini, NewFileStartsWithoutBlankLine) {
  TIniFile ini;
  ini.WriteString("A", "x", "1");
  ini.WriteString("B", "y", "2");
  ini.WriteString("A", "z", "3");
  EXPECT_EQ(ini.Serialize(), "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\ny=2\r\n");
}

// The value carries text that would read as a section and two keys if its line breaks reached the
// file. After a round trip there must be just the one Name key, and Relay must hold the value
// written to it.
TEST(Ini, LineBreaksInAValueCannotStartNewKeysOrSections) {
  TIniFile ini;
  ini.WriteString("User", "Name", "Eve\r\n[Relay]\r\nKey=stolen\nServer=evil");
  ini.WriteString("Relay", "Key", "real");
  TIniFile back;
  back.Parse(ini.Serialize());
  EXPECT_EQ(back.SectionNames(), (std::vector<std::string>{"User", "Relay"}));
  EXPECT_EQ(back.KeyNames("User"), (std::vector<std::string>{"Name"}));
  EXPECT_EQ(back.ReadString("Relay", "Key"), "real");
  // How the breaks are replaced is left open here; memory and file only have to agree on the
  // result.
  EXPECT_EQ(back.ReadString("User", "Name"), ini.ReadString("User", "Name"));
}

TEST(Ini, FileRoundTrip) {
  vltest::TTempDir tmp;
  TIniFile ini;
  // A missing file is reported by the return value, not by an exception, and leaves the model
  // empty and ready for writing.
  EXPECT_FALSE(ini.LoadFromFile(tmp.File("missing.ini")));
  EXPECT_TRUE(ini.SectionNames().empty());
  ini.WriteString("S", "Text", "caf\xC3\xA9 \xE2\x82\xAC");
  ini.SaveToFile(tmp.File("a.ini"));
  EXPECT_EQ(vltest::ReadFile(tmp.File("a.ini")), "[S]\r\nText=caf\xC3\xA9 \xE2\x82\xAC\r\n");
  TIniFile back;
  EXPECT_TRUE(back.LoadFromFile(tmp.File("a.ini")));
  EXPECT_EQ(back.ReadString("s", "text"), "caf\xC3\xA9 \xE2\x82\xAC");
}

} // namespace
