#pragma once
// Receives that stopped half way: their partial files stay beside the save
// path, and one small index in the program's folder says whose they are, so
// that the same file offered again by the same peer continues where it
// stopped.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct TPartialRecord {
  std::string Peer;     // the sender's id
  std::string File;     // the offered name, as the transfer shows it
  std::string SavePath; // the save path; the bytes are at PartialPath(SavePath)
  int64_t Size = 0;     // as offered
  int64_t Written = 0;  // bytes at the start of the partial file known good
  int64_t Time = 0;     // seconds since 1970 of the last write
};

// The index file, read and replaced whole (atomically) under one lock; any
// thread. A missing or unreadable index is an empty one, and entries that do
// not make sense are dropped.
class TPartialStore {
public:
  static constexpr int64_t MaxAgeSeconds = 7 * 24 * 3600;

  explicit TPartialStore(std::string indexPath) : IndexPath(std::move(indexPath)) {}

  // Adds the record, replacing one with the same save path. Errors are
  // swallowed: a record that cannot be written only costs a later resume.
  void Keep(const TPartialRecord& record);
  void Forget(const std::string& savePath);
  // The record of a partial file of peer's file of that size in folder
  // (with its trailing separator) whose partial file still has at least
  // Written bytes; Written is then what the file has (short of the whole).
  // A record whose partial file is shorter (or longer than Size) is
  // forgotten and the file removed; one whose partial file is not a regular
  // file of this user's (a link, a folder) is forgotten, the entry left.
  std::optional<TPartialRecord> Find(const std::string& peer, const std::string& file, int64_t size,
                                     const std::string& folder);
  // At start: records older than MaxAgeSeconds go with their partial files,
  // and so do records of a partial file that is empty (a receive killed
  // before its first byte); records whose partial file is gone, or is not a
  // regular file of this user's, go too.
  void Prune(int64_t nowSeconds);

  std::vector<TPartialRecord> Load();

private:
  std::vector<TPartialRecord> load();
  void save(const std::vector<TPartialRecord>& records);

  std::string IndexPath;
  std::mutex Lock;
};

int64_t UnixSeconds();
// Lowercase hex SHA-256 of the first length bytes of the file at path; empty
// when the file is shorter or cannot be read, or when stop (asked between
// reads, when set) says to give up. About a second per GB: workers only.
std::string FilePrefixSha256(const std::string& path, int64_t length,
                             const std::function<bool()>& stop = {});
// The same for a kept partial file: only a regular file of this user's is
// read, never through a link (a pipe or a device is refused too).
std::string KeptPartSha256(const std::string& path, int64_t length,
                           const std::function<bool()>& stop = {});
