#pragma once
// Per-peer conversation history: one plain-text file per remote user in the
// history folder, holding every line the chat window showed, oldest first,
// UTF-8 without byte-order mark, each line ending in CR LF. Nothing here
// reports an error: a line that cannot be written is lost, a file that cannot
// be read shows no history.

#include <cstdint>
#include <string>
#include <vector>

// dir with a trailing separator, then peerId with every byte that is not an
// ASCII letter, digit, '-' or '_' replaced by '_', then ".log".
std::string HistoryFileName(const std::string& dir, const std::string& peerId);

// Appends line and CR LF to the peer's file, creating folder and file when
// needed. Opens and closes the file for every line.
void AppendHistory(const std::string& dir, const std::string& peerId, const std::string& line);

// The last maxLines lines of the peer's file, oldest first; CR LF, LF and CR
// each end a line. Empty when the file is missing, empty or unreadable. Reads
// the file from its end, so a long history costs only what is returned.
std::vector<std::string> LoadHistory(const std::string& dir, const std::string& peerId,
                                     int maxLines);

// One line of a history that holds the searched text.
struct THistoryHit {
  // The file's name without ".log": the peer's id as HistoryFileName cleaned
  // it (peer ids are lowercase GUID texts, which it keeps unchanged).
  std::string PeerId;
  // The line's number in its file, from 0, as LoadHistory counts lines.
  int64_t Line = 0;
  // The time stamp of the message the line belongs to ("yyyy-mm-dd hh:nn"),
  // taken from the line itself or, for the indented further lines of a
  // message, from the stamped line above it; empty when there is none.
  std::string Time;
  // The line as the file holds it, without its line end.
  std::string Text;
};

// Every line of the peer's history that contains text, oldest first, at most
// maxHits of them. Letters A-Z match a-z; other bytes (UTF-8 included) match
// only themselves. An empty text, a missing or unreadable file find nothing.
std::vector<THistoryHit> SearchHistory(const std::string& dir, const std::string& peerId,
                                       const std::string& text, size_t maxHits);

// The same over every ".log" file in dir, file by file in name order; maxHits
// bounds the whole answer.
std::vector<THistoryHit> SearchAllHistory(const std::string& dir, const std::string& text,
                                          size_t maxHits);

// count lines of the peer's file from line number first (from 0, as a hit
// counts them; a negative first counts as 0), fewer where the file ends.
// Empty when the file is missing or unreadable.
std::vector<std::string> LoadHistoryRange(const std::string& dir, const std::string& peerId,
                                          int64_t first, int count);
