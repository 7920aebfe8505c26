#pragma once
// Per-peer conversation history: one plain-text file per remote user in the
// history folder, holding every line the chat window showed, oldest first,
// UTF-8 without byte-order mark, each line ending in CR LF. Nothing here
// reports an error: a line that cannot be written is lost, a file that cannot
// be read shows no history.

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
