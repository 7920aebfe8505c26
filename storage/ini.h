#pragma once
// Our own INI model. Unlike the usual libraries it keeps the file as the user
// left it: sections, keys, comments and blank lines stay in file order, and
// keys the program does not know survive a save.
//
// Reading: UTF-8 with or without a byte-order mark; lines end in CR LF, LF or
// CR. A line is trimmed of blanks (common/text.h); "[name]" starts a section; a line
// starting with ';' or '#' is a comment; any other line with an '=' is a key:
// the text before the first '=' is the key, the text after it the value, both
// trimmed. Lines before the first section and lines that fit none of these
// are kept as they are but carry no key. Section and key names compare
// without regard to ASCII letter case; of two equal names the first counts.
//
// Writing: UTF-8 without byte-order mark, every line ending in CR LF.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TIniFile {
public:
  // Replaces the content with the parsed text. Never fails: what is not
  // understood is kept as a plain line.
  void Parse(std::string_view text);
  std::string Serialize() const;

  // Reads the file; a missing file reads as empty (returns false). Other
  // read errors throw std::runtime_error.
  bool LoadFromFile(const std::string& path);
  // Writes the whole file at once through a temporary file and a rename.
  void SaveToFile(const std::string& path) const;

  void Clear() { Sections.clear(); }

  // The value of a key; nullopt when the section or key is absent. A key
  // present with an empty value gives an empty string.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def = {}) const;
  bool HasSection(std::string_view section) const;

  // Sets a key: changed in place when it exists, otherwise appended after the
  // last key of its section, or in a new section at the end of the file.
  // Line breaks in the value become spaces, because the file has no way to
  // hold them and they would otherwise start new keys or sections.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  // Removes a key; false when it was not there.
  bool DeleteKey(std::string_view section, std::string_view key);

  // Names of sections and of the keys of one section, in file order.
  std::vector<std::string> SectionNames() const;
  std::vector<std::string> KeyNames(std::string_view section) const;

private:
  struct TLine {
    std::string Raw; // the line as read, or as last written
    std::string Key; // empty for comments, blank and unparsed lines
    std::string Value;
  };
  struct TSection {
    std::string Name;
    bool Header = false; // false only for the lines before the first section
    std::string HeaderRaw;
    std::vector<TLine> Lines;
  };

  TSection* findSection(std::string_view name);
  const TSection* findSection(std::string_view name) const;

  std::vector<TSection> Sections;
};
