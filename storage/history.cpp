#include "storage/history.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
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

// The last c in p[0, n), or nullptr.
const void* memrchrPortable(const char* p, char c, size_t n) {
#if defined(__GLIBC__)
  return ::memrchr(p, c, n);
#else
  while (n > 0) {
    if (p[--n] == c) return p + n;
  }
  return nullptr;
#endif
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
  const std::string path = HistoryFileName(dir, peerId);
  std::string data;
  data.reserve(line.size() + 2);
  data += line;
  data += "\r\n";
  try {
    try {
      platform::AppendToFile(path, data);
      return;
    } catch (const std::exception&) {
      // Usually the folder is not there yet: it is made only then, not for
      // every line.
      if (platform::DirectoryExists(dir)) throw;
    }
    platform::MakeDirectories(dir);
    platform::AppendToFile(path, data);
  } catch (const std::exception&) {
    // The line still shows in the window; losing it here is all that happens.
  }
}

namespace {

// Reads forward from a position in a file: pieces that are shorter than the
// buffer go through it, longer ones straight into the caller's memory.
class TForwardReader {
public:
  TForwardReader(platform::TFileStream& file, char* buf, size_t bufSize)
      : File(file), Buf(buf), BufSize(bufSize) {}

  void Read(char* out, size_t n) {
    const size_t have = std::min(n, Len - Pos);
    std::memcpy(out, Buf + Pos, have);
    Pos += have;
    out += have;
    n -= have;
    if (n == 0) return;
    if (n >= BufSize) {
      readFully(out, n);
      return;
    }
    Len = File.Read(Buf, BufSize);
    if (Len < n) readFully(Buf + Len, n - Len, Len);
    std::memcpy(out, Buf, n);
    Pos = n;
  }

  void Skip(size_t n) {
    while (n > 0) {
      if (Pos == Len) {
        Len = File.Read(Buf, BufSize);
        Pos = 0;
        if (Len == 0) throw std::runtime_error("file shrank while reading");
      }
      const size_t step = std::min(n, Len - Pos);
      Pos += step;
      n -= step;
    }
  }

private:
  // Fills out[0, n); with grows, what was read also counts into Len.
  void readFully(char* out, size_t n, size_t& grows) {
    size_t got = 0;
    while (got < n) {
      const size_t r = File.Read(out + got, n - got);
      if (r == 0) throw std::runtime_error("file shrank while reading");
      got += r;
      grows += r;
    }
  }
  void readFully(char* out, size_t n) {
    size_t ignored = 0;
    readFully(out, n, ignored);
  }

  platform::TFileStream& File;
  char* Buf;
  size_t BufSize;
  size_t Pos = 0;
  size_t Len = 0;
};

} // namespace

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
    // First pass, backwards through one reused block: where the last
    // maxLines + 1 line ends are (the first of them may close a line that
    // started before the tail). A line end is an LF, or a CR that no LF
    // follows; the CR of a CR LF pair is taken off the line afterwards.
    constexpr size_t BlockSize = 256 * 1024;
    std::unique_ptr<char[]> block(new char[BlockSize]);
    std::vector<int64_t> ends; // offsets of line-end bytes, last first
    int64_t pos = size;
    int nextByte = -1; // the byte after the current block, -1 at the end
    while (pos > 0 && ends.size() <= size_t(maxLines)) {
      const int64_t start = std::max<int64_t>(0, pos - int64_t(BlockSize));
      const size_t len = size_t(pos - start);
      file.Seek(start);
      size_t got = 0;
      while (got < len) {
        const size_t n = file.Read(block.get() + got, len - got);
        if (n == 0) throw std::runtime_error("file shrank while reading");
        got += n;
      }
      const char* const p = block.get();
      for (size_t i = len; i > 0 && ends.size() <= size_t(maxLines);) {
        const void* lf = memrchrPortable(p, '\n', i);
        const size_t lfAt = lf ? size_t(static_cast<const char*>(lf) - p) : size_t(-1);
        // Lone CRs between this LF (or the block's start) and position i.
        const size_t from = lf ? lfAt + 1 : 0;
        for (size_t j = i; j > from && ends.size() <= size_t(maxLines);) {
          const void* cr = memrchrPortable(p + from, '\r', j - from);
          if (!cr) break;
          const size_t at = size_t(static_cast<const char*>(cr) - p);
          const int next = at + 1 < len ? static_cast<unsigned char>(p[at + 1]) : nextByte;
          if (next != '\n') ends.push_back(start + int64_t(at));
          j = at;
        }
        if (!lf || ends.size() > size_t(maxLines)) break;
        ends.push_back(start + int64_t(lfAt));
        i = lfAt;
      }
      nextByte = static_cast<unsigned char>(p[0]);
      pos = start;
    }

    // Second pass, forwards: each line read straight into its own string.
    // With more than maxLines line ends the piece before the first one
    // belongs to an earlier line and is skipped.
    std::reverse(ends.begin(), ends.end());
    size_t first = 0; // index in ends of the first line's end
    int64_t lineStart = 0;
    if (ends.size() > size_t(maxLines)) {
      lineStart = ends[0] + 1;
      first = 1;
    }
    const bool trailing = (ends.empty() ? 0 : ends.back() + 1) < size;
    const size_t count = ends.size() - first + (trailing ? 1 : 0);
    const size_t keep = std::min(count, size_t(maxLines));
    // Lines beyond maxLines (a trailing piece without a line end makes one
    // more) are dropped from the front.
    for (size_t k = count - keep; k > 0; --k, ++first)
      lineStart = ends[first] + 1;
    file.Seek(lineStart);
    TForwardReader in(file, block.get(), BlockSize);
    lines.reserve(keep);
    for (size_t k = first; k <= ends.size(); ++k) {
      const int64_t end = k < ends.size() ? ends[k] : size;
      if (k == ends.size() && !trailing) break;
      std::string line(size_t(end - lineStart), '\0');
      in.Read(line.data(), line.size());
      if (k < ends.size()) {
        if (!line.empty() && line.back() == '\r') line.pop_back(); // CR LF
        if (k + 1 < ends.size() || trailing) in.Skip(1);
      }
      lines.push_back(std::move(line));
      lineStart = end + 1;
    }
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
