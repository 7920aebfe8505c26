#pragma once
// A received file on its way to its save path.

#include "common/link.h"
#include "platform/platform.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct TVLShared;

// Save-path rules that the transfer table and the received file share.
// Paths name the same file: on Windows letters compare without case (ASCII
// only; enough for names this program made from one offer).
bool SamePath(const std::string& a, const std::string& b);
// path when it is not taken, else "base (n).ext" beside it, the first free.
std::string FirstFreePath(const std::string& path,
                          const std::function<bool(const std::string&)>& taken);
// Taken on disk: anything at the path (a link that points nowhere too), or
// the partial file of a receive into it, running or left by a killed one.
bool TakenOnDisk(const std::string& path);

// The bytes of a receive go to the partial file beside the save path
// (PartialPath), made new and without following links. Commit moves it to
// the save path once the last byte is written and the file closed, and checks
// that the file now at the save path is the one written. A receive that ends
// any other way (an error, a cancel, a stop) removes the partial file when
// this object goes. Either way the save path's reservation ends with it.
//
// A receive that knows its sender (keep) may keep its partial file instead:
// its record in the shared TPartialStore is written before the partial file
// is made and again as the bytes come (so a killed program leaves one too,
// however early), and, when the loop calls KeepPart before
// the object goes, the file stays for a later resume. resumeAt > 0 picks up
// the kept partial file after its first resumeAt bytes.
class TSaveFile : public TReceivedFile {
public:
  struct TKeep {
    std::string PeerId;
    std::string FileName;
    int64_t Size = 0;
  };
  // Throws the file error when the partial file cannot be made.
  TSaveFile(TVLShared& shared, std::string transferId, std::string savePath);
  TSaveFile(TVLShared& shared, std::string transferId, std::string savePath, const TKeep& keep,
            int64_t resumeAt);
  void KeepPart() override { KeepOnEnd = true; }
  // The partial file made anew and empty (never through a link put there).
  void Restart() override;
  ~TSaveFile() override;
  TSaveFile(const TSaveFile&) = delete;
  TSaveFile& operator=(const TSaveFile&) = delete;

  void Write(const void* data, size_t length) override;
  // The path the file has now: the save path or, when something appeared
  // there meanwhile that was not to be replaced, the next free
  // "name (n).ext" beside it. Throws with the text the user sees.
  std::string Commit() override;

private:
  TVLShared& Shared;
  std::string TransferId;
  std::string SavePath;
  std::string Part;
  bool Replace = false;
  bool Committed = false;
  bool Keeps = false;
  bool KeepOnEnd = false;
  TKeep KeepInfo;
  int64_t Written = 0;
  int64_t LastRecordMs = 0;
  void writeRecord();
  std::unique_ptr<platform::TFileStream> File;
};
