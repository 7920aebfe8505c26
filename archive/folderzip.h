#pragma once
// Sending a folder: it travels as one ZIP file, every member stored as it is
// (the data moves over a LAN, where compressing costs more time than it
// saves), with a marker member that tells a receiver it may offer to unpack
// it. Any ZIP tool opens the file; only a marked one is offered for
// extraction, and then with the checks of the update code.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The marker member at the top of the archive: a small JSON object,
// {"format":"velmora-folder","version":1,"files":N,"folders":N,"bytes":N}.
extern const char* const SentFolderMarker;

struct TPackResult {
  int64_t Files = 0;
  int64_t Folders = 0; // below the top folder
  int64_t Bytes = 0;   // of the files' contents
  int64_t LinksSkipped = 0;
  // Relative paths ('/'-separated) left out: links (never followed), special
  // files, and names another system could not hold (see the README).
  std::vector<std::string> Skipped;
};

// Where a folder is packed for sending: a fresh folder of its own below the
// private temporary folder, so that the file is named exactly "NAME.zip"
// after the folder's last path part. The file does not exist yet. The folder
// holds a lock file that this process keeps locked until RemovePackedFolder
// (or its end). Throws std::runtime_error when the private folder cannot be
// had.
std::string NewPackPath(const std::string& folder);
// Removes a file NewPackPath named, its lock and the folder made for it.
// Never throws.
void RemovePackedFolder(const std::string& zipPath);
// At start: removes the packing folders (in packsFolder, empty for the
// program's own below the private temporary folder) that no running process
// holds locked, with what is in them: the ZIPs of copies that crashed or
// were killed. Only a folder that holds our lock file (a regular file, not a
// link) is removed, and links in it go as links, never followed; another
// copy's folder, packing or sending now, stays, and so does anything else.
// packsFolder itself must be a folder of this user's, not a link, or nothing
// is done. Returns how many went; never throws.
int RemoveAbandonedPacks(const std::string& packsFolder = {});

// Packs folder into a new ZIP at zipPath: members are '/'-separated UTF-8
// paths relative to the folder, empty folders kept as folder entries. Files
// are read as they are written, never held in memory. progress (when set)
// gets the bytes packed so far and the total; returning false cancels.
// Throws std::runtime_error (and leaves no file at zipPath) on failure.
TPackResult PackFolder(const std::string& folder, const std::string& zipPath,
                       const std::function<bool(int64_t done, int64_t total)>& progress = {});

// True when the file is a ".zip" (any case) that carries the marker of a
// sent folder in a version this program reads. Never throws.
bool IsSentFolder(const std::string& zipPath);

// Unpacks a sent folder into a new folder beside the ZIP, named after it
// ("NAME.zip" gives "NAME", or "NAME (1)" and so on when that is taken;
// nothing existing is ever written into). All or nothing: entries are checked
// first, written into a hidden staging folder beside the target and that is
// renamed at the end; on any failure nothing is left behind. The sizes the
// entries declare must leave ExtractionReserve of the volume free, or it is
// refused before anything is written. Returns the new folder's path. Throws
// std::runtime_error with the reason.
std::string ExtractSentFolder(const std::string& zipPath);
// The free space an extraction leaves on a volume of that capacity (bytes):
// the larger of 5 % and 1 GiB, at most 4 GiB, where a volume under 10 GiB
// keeps a tenth instead of the GiB. A compressed archive can unpack to a thousand times its
// size; the system and other programs need room to go on.
uint64_t ExtractionReserve(uint64_t capacity);
