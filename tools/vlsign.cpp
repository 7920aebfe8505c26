// vlsign: the maker's tool for signed update manifests.
//
//   vlsign keygen PRIVATE_FILE PUBLIC_FILE
//   vlsign sign PRIVATE_FILE MANIFEST_IN MANIFEST_OUT
//   vlsign verify PUBLIC_HEX MANIFEST
//
// Exit codes: 0 done, 1 the operation failed, 2 wrong usage.

#include "common/text.h"
#include "platform/platform.h"
#include "tools/signtool.h"
#include "update/signature.h"
#include "update/vlupdate.h"

#include <cstdio>
#include <exception>
#include <string>

namespace {

int usage() {
  std::fputs("usage: vlsign keygen PRIVATE_FILE PUBLIC_FILE\n"
             "       vlsign sign PRIVATE_FILE MANIFEST_IN MANIFEST_OUT\n"
             "       vlsign verify PUBLIC_HEX MANIFEST\n"
             "PUBLIC_HEX is the 64 hex digits of the public key or a file holding them.\n",
             stderr);
  return 2;
}

// Turns a failed read into an exception, which main prints before returning 1.
std::string readFile(const std::string& path) {
  std::string data;
  if (!platform::ReadWholeFile(path, data)) throw std::runtime_error("Cannot read " + path);
  return data;
}

// An argument of 64 characters after trimming is taken as the key itself, even if a file has that
// name. Any other length is tried as a file path first.
std::string publicKeyArg(const std::string& arg) {
  std::string hex = Trim(arg);
  if (hex.size() != 64 && platform::FileExists(arg)) hex = Trim(readFile(arg));
  std::string key;
  try {
    // A decoding exception is swallowed and the key emptied, so malformed hex ends in the same
    // message as a wrong length.
    key = HexToBytes(hex);
  } catch (const std::exception&) {
    key.clear();
  }
  if (hex.size() != 64 || key.size() != 32)
    throw std::runtime_error("The public key must be 64 hex digits");
  return key;
}

// The public path is tested before a key is made, so an existing public file stops the run with
// nothing written. The private file is written first: if that is refused, no public file appears
// for a key that was never saved.
int keygen(const std::string& privatePath, const std::string& publicPath) {
  if (platform::FileExists(publicPath))
    throw std::runtime_error(publicPath + " already exists; not replacing a key");
  const std::string seed = NewSigningSeed();
  const std::string pubHex = BytesToHex(PublicKeyOfSeed(seed));
  WritePrivateKeyFile(privatePath, seed);
  platform::WriteFileAtomic(publicPath, pubHex + "\n");
  // Only the hex key goes to stdout, so a script can capture it; the advice goes to stderr.
  std::printf("%s\n", pubHex.c_str());
  std::fprintf(stderr,
               "Private key written to %s (keep it off the build machines).\n"
               "Build the program with -DVL_UPDATE_PUBLIC_KEY=%s\n",
               privatePath.c_str(), pubHex.c_str());
  return 0;
}

// SignManifest throws on unusable input or a result that does not verify, and the output file is
// written only after it returns, so a failed run leaves an existing output alone.
int sign(const std::string& privatePath, const std::string& in, const std::string& out) {
  const std::string seed = ReadPrivateKeyFile(privatePath);
  const std::string manifest = SignManifest(seed, readFile(in));
  platform::WriteFileAtomic(out, manifest);
  std::fprintf(stderr, "Signed with key %s\n", BytesToHex(PublicKeyOfSeed(seed)).c_str());
  return 0;
}

int verify(const std::string& keyArg, const std::string& path) {
  const TUpdateInfo info = TUpdate::CheckManifest(readFile(path), publicKeyArg(keyArg));
  if (!info.Ok) {
    std::fprintf(stderr, "%s\n", info.Error.c_str());
    return 1;
  }
  std::printf("signature: valid\nversion: %s (%d)\nreleased: %s\npackage %s: %s\n"
              "sha256: %s\nsize: %lld\nmanual only: %s\noffered to %s: %s\n",
              info.Version.c_str(), int(info.VersionCode), info.Released.c_str(),
              UpdatePackageKey(), info.Url.c_str(), info.Sha256.c_str(),
              static_cast<long long>(info.Size), info.ManualOnly ? "yes" : "no",
              TUpdate::CurrentVersion(), info.Available ? "yes" : "no");
  // Error can be set even though Ok is true. The details are printed first in that case, but the
  // exit code is still 1.
  if (!info.Error.empty()) {
    std::fprintf(stderr, "%s\n", info.Error.c_str());
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  try {
    // argc counts the program name and the command, so "sign" with its three operands needs 5. A
    // known command with the wrong number of operands falls through to usage and exit code 2.
    if (cmd == "keygen" && argc == 4) return keygen(argv[2], argv[3]);
    if (cmd == "sign" && argc == 5) return sign(argv[2], argv[3], argv[4]);
    if (cmd == "verify" && argc == 4) return verify(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlsign: %s\n", e.what());
    return 1;
  }
  return usage();
}
