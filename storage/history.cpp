#include "storage/history.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

namespace {

bool isSeparator(char c) {
  return c == '/' || c == platform::PathSeparator();
}

bool isNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Length of the line end starting at text[i] (CR LF = 2, LF or CR = 1), or 0.
size_t lineEndAt(std::string_view text, size_t i) {
  if (text[i] == '\n') return 1;
  if (text[i] != '\r') return 0;
  return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
}

// Line ends in text (a CR LF pair counts once). A CR as the last byte counts
// only when nextByte, the byte that follows text in the file, is not LF.
int64_t countLineEnds(std::string_view text, int nextByte) {
  int64_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n')
      ++n;
    else if (text[i] == '\r') {
      const int next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : nextByte;
      if (next != '\n') ++n;
    }
  }
  return n;
}

} // namespace

std::string HistoryFileName(const std::string& dir, const std::string& peerId) {
  std::string name = dir;
  if (name.empty() || !isSeparator(name.back())) name += platform::PathSeparator();
  for (char c : peerId)
    name += isNameChar(static_cast<unsigned char>(c)) ? c : '_';
  return name + ".log";
}

void AppendHistory(const std::string& dir, const std::string& peerId, const std::string& line) {
  try {
    platform::MakeDirectories(dir);
    platform::AppendToFile(HistoryFileName(dir, peerId), line + "\r\n");
  } catch (const std::exception&) {
    // The line still shows in the window; losing it here is all that happens.
  }
}

std::vector<std::string> LoadHistory(const std::string& dir, const std::string& peerId,
                                     int maxLines) {
  std::vector<std::string> lines;
  if (maxLines <= 0) return lines;
  try {
    const std::string path = HistoryFileName(dir, peerId);
    if (!platform::FileExists(path)) return lines;
    // What another copy appends after this point is simply not shown.
    const int64_t size = platform::FileSize(path);
    if (size <= 0) return lines;

    platform::TFileStream file(path, platform::TFileStream::fmRead);
    // Read blocks backwards until the tail holds maxLines whole lines: that
    // takes maxLines + 1 line ends, since the first one may close a line that
    // started before the tail.
    constexpr int64_t BlockSize = 64 * 1024;
    // Blocks are kept in reading order (last block first) and joined once at
    // the end: prepending each block to one string moved the whole tail again
    // for every block, which took seconds for a history of long lines.
    std::vector<std::string> blocks;
    int64_t pos = size;
    int64_t lineEnds = 0;
    int nextByte = -1;
    while (pos > 0 && lineEnds <= maxLines) {
      const int64_t start = std::max<int64_t>(0, pos - BlockSize);
      std::string block(size_t(pos - start), '\0');
      file.Seek(start);
      size_t got = 0;
      while (got < block.size()) {
        const size_t n = file.Read(block.data() + got, block.size() - got);
        if (n == 0) throw std::runtime_error("file shrank while reading");
        got += n;
      }
      lineEnds += countLineEnds(block, nextByte);
      nextByte = static_cast<unsigned char>(block[0]);
      blocks.push_back(std::move(block));
      pos = start;
    }
    std::string tail;
    tail.reserve(size_t(size - pos));
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
      tail += *it;
    blocks.clear();
    blocks.shrink_to_fit();

    // When the tail does not start the file, its first piece (up to the first
    // line end) belongs to an earlier line; with more than maxLines line ends
    // it is always among the lines dropped below.
    std::string_view text(tail);
    size_t i = 0;
    size_t lineStart = 0;
    while (i < text.size()) {
      const size_t end = lineEndAt(text, i);
      if (end == 0) {
        ++i;
        continue;
      }
      lines.emplace_back(text.substr(lineStart, i - lineStart));
      i += end;
      lineStart = i;
    }
    if (lineStart < text.size()) lines.emplace_back(text.substr(lineStart));
    if (lines.size() > size_t(maxLines)) lines.erase(lines.begin(), lines.end() - maxLines);
  } catch (const std::exception&) {
    lines.clear();
  }
  return lines;
}

namespace {

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
char upperAscii(char c) {
  return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// "yyyy-mm-dd hh:nn" from a line that starts with the chat window's stamp
// "[yyyy-mm-dd hh:nn] ", else empty.
std::string stampOf(std::string_view line) {
  static constexpr std::string_view Shape = "[dddd-dd-dd dd:dd] ";
  if (line.size() < Shape.size()) return {};
  for (size_t i = 0; i < Shape.size(); ++i) {
    if (Shape[i] == 'd' ? !isDigit(line[i]) : line[i] != Shape[i]) return {};
  }
  return std::string(line.substr(1, 16));
}

// The further lines of a multi-line message are indented by eight spaces.
bool isContinuation(std::string_view line) {
  return line.size() >= 8 && line.substr(0, 8) == "        ";
}

// Whether hay holds needle (given in lower case), letters A-Z matching a-z.
// The next place of the first byte in either case is kept between steps, so
// a long line is crossed once per case however often the first byte occurs.
bool containsFolded(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const char lo = needle[0];
  const char up = upperAscii(lo);
  const char* const begin = hay.data();
  const size_t span = hay.size() - needle.size() + 1; // where a match can start
  auto next = [&](char c, size_t from) -> size_t {
    const void* p = from < span ? std::memchr(begin + from, c, span - from) : nullptr;
    return p ? size_t(static_cast<const char*>(p) - begin) : span;
  };
  size_t nextLo = next(lo, 0);
  size_t nextUp = up != lo ? next(up, 0) : span;
  for (;;) {
    const size_t at = std::min(nextLo, nextUp);
    if (at >= span) return false;
    size_t k = 1;
    while (k < needle.size() && lowerAscii(begin[at + k]) == needle[k])
      ++k;
    if (k == needle.size()) return true;
    if (at == nextLo) nextLo = next(lo, at + 1);
    if (at == nextUp) nextUp = next(up, at + 1);
  }
}

// Calls take(lineNo, line) for every line of the file, in order, until it
// returns false. Reads the file in blocks, so memory stays at one block and
// the longest line whatever the file's size. Throws when reading fails.
template <class F> void forEachLine(const std::string& path, F take) {
  constexpr size_t BlockSize = 1024 * 1024;
  if (!platform::FileExists(path)) return;
  platform::TFileStream file(path, platform::TFileStream::fmRead);
  std::string buf;
  int64_t lineNo = 0;
  bool eof = false;
  while (!eof) {
    const size_t had = buf.size();
    buf.resize(had + BlockSize);
    const size_t n = file.Read(buf.data() + had, BlockSize);
    buf.resize(had + n);
    eof = n == 0;
    // The whole lines in buf. A CR at its very end may be the first half of
    // a CR LF: it waits for the next block.
    size_t done = buf.size();
    if (!eof) {
      size_t end = buf.find_last_of("\r\n");
      if (end != std::string::npos && end + 1 == buf.size() && buf[end] == '\r')
        end = end == 0 ? std::string::npos : buf.find_last_of("\r\n", end - 1);
      if (end == std::string::npos) continue;
      done = end + 1;
    }
    const std::string_view text(buf.data(), done);
    size_t i = 0;
    size_t lineStart = 0;
    while (i < text.size()) {
      const size_t end = lineEndAt(text, i);
      if (end == 0) {
        ++i;
        continue;
      }
      if (!take(lineNo++, text.substr(lineStart, i - lineStart))) return;
      i += end;
      lineStart = i;
    }
    // Only at the end of the file can a line lack its line end.
    if (lineStart < text.size() && !take(lineNo++, text.substr(lineStart))) return;
    buf.erase(0, done);
  }
}

void searchFile(const std::string& path, const std::string& peerId, std::string_view needle,
                size_t maxHits, std::vector<THistoryHit>& hits) {
  if (hits.size() >= maxHits) return;
  std::string lastStamp; // of the last stamped line, for the lines below it
  forEachLine(path, [&](int64_t lineNo, std::string_view line) {
    std::string stamp = stampOf(line);
    if (!stamp.empty())
      lastStamp = stamp;
    else if (isContinuation(line))
      stamp = lastStamp;
    else
      lastStamp.clear();
    if (containsFolded(line, needle))
      hits.push_back({peerId, lineNo, std::move(stamp), std::string(line)});
    return hits.size() < maxHits;
  });
}

std::string foldedNeedle(const std::string& text) {
  // A line never holds a line end, so such a text is found nowhere.
  if (text.find_first_of("\r\n") != std::string::npos) return {};
  std::string needle = text;
  for (char& c : needle)
    c = lowerAscii(c);
  return needle;
}

} // namespace

std::vector<THistoryHit> SearchHistory(const std::string& dir, const std::string& peerId,
                                       const std::string& text, size_t maxHits) {
  std::vector<THistoryHit> hits;
  const std::string needle = foldedNeedle(text);
  if (needle.empty() || maxHits == 0) return hits;
  try {
    std::string name = HistoryFileName(dir, peerId);
    std::string id = name.substr(name.find_last_of("/\\") + 1);
    id.resize(id.size() - 4);
    searchFile(name, id, needle, maxHits, hits);
  } catch (const std::exception&) {
    // An unreadable history finds what was read before the failure.
  }
  return hits;
}

std::vector<THistoryHit> SearchAllHistory(const std::string& dir, const std::string& text,
                                          size_t maxHits) {
  std::vector<THistoryHit> hits;
  const std::string needle = foldedNeedle(text);
  if (needle.empty() || maxHits == 0) return hits;
  std::vector<std::string> names;
  try {
    for (const auto& e : platform::ListFolder(dir)) {
      if (e.Kind == platform::TFolderEntry::feFile && e.Name.size() > 4 &&
          e.Name.compare(e.Name.size() - 4, 4, ".log") == 0)
        names.push_back(e.Name);
    }
  } catch (const std::exception&) {
    return hits; // no history folder yet
  }
  std::sort(names.begin(), names.end());
  std::string base = dir;
  if (base.empty() || !isSeparator(base.back())) base += platform::PathSeparator();
  for (const auto& name : names) {
    if (hits.size() >= maxHits) break;
    try {
      searchFile(base + name, name.substr(0, name.size() - 4), needle, maxHits, hits);
    } catch (const std::exception&) {
      // One unreadable file does not hide the others.
    }
  }
  return hits;
}

std::vector<std::string> LoadHistoryRange(const std::string& dir, const std::string& peerId,
                                          int64_t first, int count) {
  std::vector<std::string> lines;
  if (count <= 0) return lines;
  first = std::max<int64_t>(first, 0);
  try {
    forEachLine(HistoryFileName(dir, peerId), [&](int64_t lineNo, std::string_view line) {
      if (lineNo >= first) lines.emplace_back(line);
      return lines.size() < size_t(count);
    });
  } catch (const std::exception&) {
    lines.clear();
  }
  return lines;
}
