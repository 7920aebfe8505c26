#include "storage/ini.h"

#include "common/text.h"
#include "platform/platform.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Splits at CR LF, LF and CR alike. A final line ending does not start an
// extra empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A name or value as it can be stored: on one line and trimmed, as it would
// read back.
std::string oneLine(std::string_view s) {
  std::string out(s);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return Trim(out);
}

} // namespace

void TIniFile::Parse(std::string_view text) {
  Sections.clear();
  // Every byte-order mark at the start (an editor may add one to a file
  // that had one): a file written back reads the same again.
  while (text.substr(0, 3) == "\xEF\xBB\xBF")
    text.remove_prefix(3);
  Sections.push_back(TSection{}); // lines before the first section
  for (std::string_view raw : splitLines(text)) {
    const std::string_view line = TrimView(raw);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      TSection s;
      s.Name = Trim(line.substr(1, line.size() - 2));
      s.Header = true;
      s.HeaderRaw = std::string(raw);
      Sections.push_back(std::move(s));
      continue;
    }
    TLine l;
    l.Raw = std::string(raw);
    const size_t eq = line.find('=');
    const bool comment = !line.empty() && (line.front() == ';' || line.front() == '#');
    if (Sections.size() > 1 && !comment && eq != std::string_view::npos) {
      l.Key = Trim(line.substr(0, eq));
      l.Value = Trim(line.substr(eq + 1));
    }
    Sections.back().Lines.push_back(std::move(l));
  }
  if (Sections.front().Lines.empty()) Sections.erase(Sections.begin());
}

std::string TIniFile::Serialize() const {
  std::string out;
  for (const TSection& s : Sections) {
    if (s.Header) out += s.HeaderRaw + "\r\n";
    for (const TLine& l : s.Lines)
      out += l.Raw + "\r\n";
  }
  return out;
}

bool TIniFile::LoadFromFile(const std::string& path) {
  std::string data;
  const bool found = platform::ReadWholeFile(path, data);
  Parse(data);
  return found;
}

void TIniFile::SaveToFile(const std::string& path) const {
  platform::WriteFileAtomic(path, Serialize());
}

TIniFile::TSection* TIniFile::findSection(std::string_view name) {
  for (TSection& s : Sections)
    if (s.Header && EqualsIgnoreAsciiCase(s.Name, name)) return &s;
  return nullptr;
}

const TIniFile::TSection* TIniFile::findSection(std::string_view name) const {
  for (const TSection& s : Sections)
    if (s.Header && EqualsIgnoreAsciiCase(s.Name, name)) return &s;
  return nullptr;
}

std::optional<std::string> TIniFile::Find(std::string_view section, std::string_view key) const {
  const TSection* s = findSection(section);
  if (!s || key.empty()) return std::nullopt;
  for (const TLine& l : s->Lines)
    if (EqualsIgnoreAsciiCase(l.Key, key)) return l.Value;
  return std::nullopt;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  std::optional<std::string> v = Find(section, key);
  return v ? *v : def;
}

bool TIniFile::HasSection(std::string_view section) const {
  return findSection(section);
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  const std::string k = oneLine(key);
  const std::string v = oneLine(value);
  if (k.empty()) throw std::invalid_argument("INI key without a name");
  TSection* s = findSection(section);
  if (!s) {
    // Keep a blank line between the old last section and the new one.
    if (!Sections.empty()) {
      TSection& last = Sections.back();
      const bool endsBlank =
          last.Lines.empty() ? !last.Header : TrimView(last.Lines.back().Raw).empty();
      if (!endsBlank) last.Lines.push_back(TLine{});
    }
    TSection fresh;
    fresh.Name = oneLine(section);
    fresh.Header = true;
    fresh.HeaderRaw = "[" + fresh.Name + "]";
    Sections.push_back(std::move(fresh));
    s = &Sections.back();
  }
  for (TLine& l : s->Lines) {
    if (!l.Key.empty() && EqualsIgnoreAsciiCase(l.Key, k)) {
      if (l.Value != v) {
        l.Value = v;
        l.Raw = l.Key + "=" + v; // the key keeps its spelling from the file
      }
      return;
    }
  }
  // After the last key, so that trailing blank lines and comments keep
  // separating this section from the next.
  size_t pos = s->Lines.size();
  while (pos > 0 && s->Lines[pos - 1].Key.empty())
    --pos;
  s->Lines.insert(s->Lines.begin() + std::ptrdiff_t(pos), TLine{k + "=" + v, k, v});
}

bool TIniFile::DeleteKey(std::string_view section, std::string_view key) {
  TSection* s = findSection(section);
  if (!s || key.empty()) return false;
  for (auto it = s->Lines.begin(); it != s->Lines.end(); ++it) {
    if (EqualsIgnoreAsciiCase(it->Key, key)) {
      s->Lines.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> TIniFile::SectionNames() const {
  std::vector<std::string> names;
  for (const TSection& s : Sections)
    if (s.Header) names.push_back(s.Name);
  return names;
}

std::vector<std::string> TIniFile::KeyNames(std::string_view section) const {
  std::vector<std::string> names;
  if (const TSection* s = findSection(section))
    for (const TLine& l : s->Lines)
      if (!l.Key.empty()) names.push_back(l.Key);
  return names;
}
