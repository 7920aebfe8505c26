#pragma once
// Shared pieces of the update tests: the test signing key, a stand-in for
// curl found through PATH, and a private temporary folder.

#include "tests/support/testsupport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vltest {

// The RFC 8032 TEST 1 private key (published) and its public half, which the
// update tests trust in place of the build's own key (SetUpdatePublicKey).
std::string TestSeed();
std::string TestPublicKey();
// A manifest signed with it, as vlsign writes it.
std::string SignedManifest(const std::string& json);

// One entry of a package built by MakeZip: a name ending in "/" is a folder.
struct TZipItem {
  std::string Name;
  std::string Data;
  uint32_t UnixMode = 0; // with the file type bits; 0 leaves libzip's default
};
// The bytes of a ZIP archive holding the entries, hostile ones included.
std::string MakeZip(const std::vector<TZipItem>& entries);

// A stand-in named curl (tests/support/vlchild), first in PATH while the
// object lives. It logs
// its arguments and copies the file served under the address's last path
// part to the -o file (exit 22 when nothing is served, like curl -f).
class TFakeCurl {
public:
  TFakeCurl();
  ~TFakeCurl();
  void Serve(const std::string& name, const std::string& content);
  void SetExitCode(int code);
  void SetDelaySeconds(const std::string& seconds);
  std::vector<std::string> LastArgs() const;
  int Calls() const;

private:
  TTempDir Dir;
  std::string OldPath;
};

// Points the platform's private temporary folder at a fresh folder. On POSIX
// XDG_RUNTIME_DIR is set to a new folder and Path() is its "velmora" folder,
// made here with mode 0700 as the program would make it; on Windows, where
// the private folder is the temporary folder, TMP and TEMP point at it.
class TPrivateTemp {
public:
  TPrivateTemp();
  ~TPrivateTemp();
  const std::string& Path() const { return Private; }
  // Names in the folder, sorted.
  std::vector<std::string> Names() const;

private:
  TTempDir Dir;
  std::string Private;
  std::vector<std::string> Old; // the variables' values before, empty when unset
};

} // namespace vltest
