#pragma once
// One running copy per settings file: a lock file beside it, and the clean-up
// of what an interrupted atomic write leaves behind.

#include <cstdint>
#include <string>

namespace platform {

// An exclusive lock tied to a file, held from TryLock until Unlock, the
// object's end or the end of the process. The operating system drops the
// lock when the process dies, however it dies, so a crashed copy never leaves
// a stale lock behind: the next TryLock simply succeeds. Two objects for the
// same path exclude each other also within one process.
class TLockFile {
public:
  explicit TLockFile(std::string path);
  ~TLockFile();
  TLockFile(const TLockFile&) = delete;
  TLockFile& operator=(const TLockFile&) = delete;

  // True when this object holds the lock now (the file then names this
  // process). False when another holder has it: OwnerPid() then gives that
  // holder's process id as written in the file (0 when unreadable). Throws
  // std::runtime_error naming the path when the file cannot be opened or
  // created (no folder, no rights).
  bool TryLock();
  // Lets go and removes the file. Nothing happens when not locked.
  void Unlock();
  bool Locked() const { return Handle != -1; }
  int64_t OwnerPid() const { return Owner; }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
  intptr_t Handle = -1;
  int64_t Owner = 0;
};

// Removes from folder dir the temporary files that WriteFileAtomic leaves when
// a program ends between writing and renaming: "<name>.tmp-" followed by 12
// lowercase hexadecimal digits, regular files only, last changed more than
// maxAgeSeconds ago (younger ones may belong to a write in progress). Returns
// how many were removed; never throws.
int RemoveStaleTempFiles(const std::string& dir, int maxAgeSeconds);

} // namespace platform
