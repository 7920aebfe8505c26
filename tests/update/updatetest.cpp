#include "tests/update/updatetest.h"

#include "platform/platform.h"
#include "tools/signtool.h"
#include "update/signature.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace vltest {

std::string TestSeed() {
  return HexToBytes("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
}

std::string SignedManifest(const std::string& json) {
  return SignManifest(TestSeed(), json);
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
  const char* old = std::getenv("TMPDIR");
  HadOld = old != nullptr;
  if (old) Old = old;
  platform::SetEnv("TMPDIR", Dir.Path());
}

TPrivateTemp::~TPrivateTemp() {
  if (HadOld)
    platform::SetEnv("TMPDIR", Old);
  else
    platform::UnsetEnv("TMPDIR");
}

std::vector<std::string> TPrivateTemp::Names() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Dir.Path())) {
    // Folders of other test helpers made while TMPDIR points here.
    const std::string name = e.path().filename().string();
    if (name.rfind("vltest-", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace vltest
