#include "tests/update/updatetest.h"

#include "platform/platform.h"
#include "tools/signtool.h"
#include "update/signature.h"

#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vltest {

std::string TestSeed() {
  return HexToBytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
}

std::string TestPublicKey() {
  return PublicKeyOfSeed(TestSeed());
}

std::string SignedManifest(const std::string& json) {
  return SignManifest(TestSeed(), json);
}

std::string MakeZip(const std::vector<TZipItem>& entries) {
  TTempDir dir;
  const std::string path = dir.File("p.zip");
  int err = 0;
  // The archive is written to a real file and read back after zip_close, which is when libzip
  // produces the output.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.Name.empty() && e.Name.back() == '/') {
      idx = zip_dir_add(za, e.Name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller: libzip reads it during zip_close, so
      // entries must stay unchanged until then.
      zip_source_t* src = zip_source_buffer(za, e.Data.data(), e.Data.size(), 0);
      // With ZIP_FL_OVERWRITE a repeated name replaces the earlier entry, so an archive with
      // duplicate names cannot be built here.
      idx = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) {
      // Copied first, because the text belongs to the archive that zip_discard frees.
      const std::string why = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error("zip add: " + why);
    }
    // Unix modes sit in the upper 16 bits of the attributes: 0100755 is 0x81ED and becomes
    // 0x81ED0000.
    if (e.UnixMode)
      zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, e.UnixMode << 16);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("zip_close");
  }
  return ReadFile(path);
}

TFakeCurl::TFakeCurl() {
  fs::create_directories(Dir.File("files"));
  InstallChild(Dir.File("curl") + ExeSuffix, {"fakecurl", Dir.Path()});
  OldPath = platform::GetEnv("PATH");
#ifdef _WIN32
  const char* const listSep = ";";
#else
  const char* const listSep = ":";
#endif
  platform::SetEnv("PATH", Dir.Path() + listSep + OldPath);
}

TFakeCurl::~TFakeCurl() {
  platform::SetEnv("PATH", OldPath);
}

void TFakeCurl::Serve(const std::string& name, const std::string& content) {
  WriteFile(Dir.File("files/" + name), content);
}

void TFakeCurl::SetExitCode(int code) {
  WriteFile(Dir.File("exitcode"), std::to_string(code));
}

void TFakeCurl::SetDelaySeconds(const std::string& seconds) {
  WriteFile(Dir.File("delay"), seconds);
}

// Empty before the first call. Arguments are stored one a line.
std::vector<std::string> TFakeCurl::LastArgs() const {
  std::vector<std::string> args;
  if (!fs::exists(Dir.File("args"))) return args;
  std::istringstream in(ReadFile(Dir.File("args")));
  for (std::string line; std::getline(in, line);)
    args.push_back(line);
  return args;
}

int TFakeCurl::Calls() const {
  if (!fs::exists(Dir.File("calls"))) return 0;
  const std::string s = ReadFile(Dir.File("calls"));
  return int(std::count(s.begin(), s.end(), '\n'));
}

namespace {

// Where the platform looks for its private temporary folder.
#ifdef _WIN32
const char* const TempVars[] = {"TMP", "TEMP"};
#else
const char* const TempVars[] = {"XDG_RUNTIME_DIR"};
#endif

} // namespace

TPrivateTemp::TPrivateTemp() {
#ifdef _WIN32
  Private = Dir.Path();
#else
  Private = Dir.Path() + "/velmora";
  fs::create_directory(Private);
  // Replaces the mode outright, so the umask has no say in it.
  fs::permissions(Private, fs::perms::owner_all, fs::perm_options::replace);
#endif
  for (const char* var : TempVars) {
    Old.push_back(platform::GetEnv(var));
    platform::SetEnv(var, Dir.Path());
  }
}

TPrivateTemp::~TPrivateTemp() {
  // Old was filled in the order of TempVars, so the index pairs each variable with its former
  // value.
  size_t i = 0;
  for (const char* var : TempVars) {
    if (!Old[i].empty())
      platform::SetEnv(var, Old[i]);
    else
      platform::UnsetEnv(var);
    ++i;
  }
}

std::vector<std::string> TPrivateTemp::Names() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Private)) {
    // Folders of other test helpers made while TMP points here (Windows).
    const std::string name = e.path().filename().string();
    if (name.rfind("vltest-", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace vltest
