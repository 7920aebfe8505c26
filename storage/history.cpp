#include "storage/history.h"

#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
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
