#pragma once
// Helpers shared by the tests: temporary folders, waiting for a condition
// instead of sleeping, reading and writing whole files.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace vltest {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TTempDir {
public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return Dir; }
  // name below the folder, with the system's separator ("a/b" is fine too).
  std::string File(const std::string& name) const;

private:
  std::string Dir;
};

// Calls pump (if any) and then pred until pred holds or timeoutMs has passed.
// Returns the last value of pred.
bool WaitFor(const std::function<bool()>& pred, int timeoutMs,
             const std::function<void()>& pump = {});

// Paths are UTF-8 here as everywhere in Velmora, also on Windows.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// path with every "/" turned into the system's separator.
std::string Native(std::string path);

// ".exe" on Windows, empty elsewhere: the ending a program file needs.
extern const char* const ExeSuffix;

// The stand-in program of the tests (tests/support/vlchild.cpp).
std::string ChildProgram();
// Starts the stand-in with path open for reading, sharing with others what
// share says ("all", "rw": no delete or rename, "none"; Windows only) for
// forMs milliseconds or until the result goes away. Returns once the file
// is open; throws std::runtime_error when it cannot be opened.
std::unique_ptr<platform::TProcess> HoldOpen(const std::string& path, const std::string& share,
                                             int forMs = 60000);
// Puts a copy of it at path that works through steps (see vlchild.cpp)
// whatever arguments it is started with.
void InstallChild(const std::string& path, const std::vector<std::string>& steps);

// True when this is a Windows program running under Wine, whose limits some
// tests have to allow for (see the Windows notes of the tests that ask).
bool UnderWine();

// True when symbolic links can be made in folder. MinGW's std::filesystem
// makes none on Windows ("Function not implemented", also under Wine), and
// Windows itself needs a privilege or developer mode for them: tests of
// planted links check this first and skip what cannot be set up.
bool CanMakeLinks(const std::string& folder);
// The reason given when they cannot.
extern const char* const NoLinksHere;

// True when the test runs inside a private network namespace set up by
// tests/support/vlns (it exports VLNS=1 there).
bool InPrivateNetns();

} // namespace vltest
