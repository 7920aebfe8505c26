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

std::string SignedManifest(const std::string& json) {
  return SignManifest(TestSeed(), json);
}

std::string MakeZip(const std::vector<TZipItem>& entries) {
  TTempDir dir;
  const std::string path = dir.File("p.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (!e.Name.empty() && e.Name.back() == '/') {
      idx = zip_dir_add(za, e.Name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.Data.data(), e.Data.size(), 0);
      idx = zip_file_add(za, e.Name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) {
      const std::string why = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error("zip add: " + why);
    }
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
  const std::string script = "#!/bin/sh\n"
                             "d='" +
                             Dir.Path() +
                             "'\n"
                             ": > \"$d/args\"\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args\"; done\n"
                             "echo x >> \"$d/calls\"\n"
                             "out=; prev=; url=\n"
                             "for a in \"$@\"; do\n"
                             "  [ \"$prev\" = -o ] && out=$a\n"
                             "  prev=$a; url=$a\n"
                             "done\n"
                             "[ -f \"$d/delay\" ] && sleep \"$(cat \"$d/delay\")\"\n"
                             "[ -f \"$d/exitcode\" ] && exit \"$(cat \"$d/exitcode\")\"\n"
                             "cp \"$d/files/${url##*/}\" \"$out\" 2>/dev/null || exit 22\n";
  WriteFile(Dir.File("curl"), script);
  fs::permissions(Dir.File("curl"), fs::perms::owner_all);
  OldPath = platform::GetEnv("PATH");
  platform::SetEnv("PATH", Dir.Path() + ":" + OldPath);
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

TPrivateTemp::TPrivateTemp() {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  HadOld = old != nullptr;
  if (old) Old = old;
  Private = Dir.Path() + "/velmora";
  fs::create_directory(Private);
  fs::permissions(Private, fs::perms::owner_all, fs::perm_options::replace);
  platform::SetEnv("XDG_RUNTIME_DIR", Dir.Path());
}

TPrivateTemp::~TPrivateTemp() {
  if (HadOld)
    platform::SetEnv("XDG_RUNTIME_DIR", Old);
  else
    platform::UnsetEnv("XDG_RUNTIME_DIR");
}

std::vector<std::string> TPrivateTemp::Names() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Private))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace vltest
