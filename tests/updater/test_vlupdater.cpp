// The updater helper run as a program against throw-away folders: its
// options, the wait for the program to end, what it copies and what it must
// leave alone, the relaunch, its log and its exit codes.

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using vltest::ReadFile;
using vltest::WriteFile;

namespace {

using Args = std::vector<std::string>;

// Paths in this test are UTF-8 text, as in the program, also on Windows.
fs::path P(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// The working folder for a while, for a relative path to be read against.
class TInFolder {
public:
  explicit TInFolder(const std::string& dir) {
    if (dir.empty()) return;
    Old = fs::current_path();
    fs::current_path(P(dir));
  }
  ~TInFolder() {
    if (!Old.empty()) fs::current_path(Old);
  }

private:
  fs::path Old;
};

// Runs the helper to its end and gives its exit code.
int runUpdater(const Args& args, const std::string& cwd = {}) {
  TInFolder in(cwd);
  platform::TProcess p;
  p.Start(VLUPDATER_PATH, args);
  p.Wait(-1);
  return p.ExitCode();
}

bool isExecutable(const std::string& path) {
#ifdef _WIN32
  (void)path;
  return true; // no such bit
#else
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
#endif
}

bool runningAsRoot() {
#ifdef _WIN32
  return false;
#else
  return geteuid() == 0;
#endif
}

bool existsFile(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(P(path), ec));
}

std::vector<std::string> newFilesBelow(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(P(dir)))
    if (e.path().extension() == ".new") found.push_back(e.path().string());
  return found;
}

class Updater : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(P(Src));
    fs::create_directories(P(Dest));
  }
  void TearDown() override {
    // A read-only folder left by a test must not keep the temporary folder.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Tmp.Path(), ec))
      if (e.is_directory(ec))
        fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }

  void stage(const std::string& rel, const std::string& data) { put(Src + "/" + rel, data); }
  void install(const std::string& rel, const std::string& data) { put(Dest + "/" + rel, data); }
  static void put(const std::string& path, const std::string& data) {
    fs::create_directories(P(path).parent_path());
    WriteFile(path, data);
  }
  std::string installed(const std::string& rel) const { return ReadFile(Dest + "/" + rel); }

  Args standardArgs(const std::string& pid = "0") const {
    return {"--pid", pid, "--src", Src, "--dest", Dest, "--log", Log};
  }

  // The log's messages without their time stamps; every line must carry a
  // stamp of the form yyyy-mm-dd hh:nn:ss, two blanks, and end in CR LF.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    if (!fs::exists(P(Log))) return out;
    const std::string text = ReadFile(Log);
    static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  )");
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t end = text.find("\r\n", pos);
      EXPECT_NE(end, std::string::npos) << "unterminated log line: " << text.substr(pos);
      if (end == std::string::npos) break;
      const std::string line = text.substr(pos, end - pos);
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      out.push_back(line.size() >= 21 ? line.substr(21) : line);
      pos = end + 2;
    }
    return out;
  }
  bool logHas(const std::string& message) const {
    for (const std::string& m : logMessages())
      if (m == message) return true;
    return false;
  }
  std::string startLine(int pid) const {
    return "vlupdater start: pid=" + std::to_string(pid) + " src=" + Src + " dest=" + Dest;
  }

  // Stages a program that records where and with which arguments it was
  // started. Its steps go straight into the installation, where it runs, so
  // that they are not one more staged file.
  void stageMarkerProgram() const {
    const std::string staged = Src + "/" + Exe;
    vltest::InstallChild(staged, {"args", ArgsMarker, "cwd", Marker});
    fs::create_directories(P(Dest));
    fs::rename(P(staged + ".steps"), P(Dest + "/" + Exe + ".steps"));
  }
  static std::string sep() { return std::string(1, platform::PathSeparator()); }
  // The folder and arguments the marker program wrote.
  void expectStartedIn(const std::string& dir, const Args& args = {}) const {
    const std::string text = ReadFile(Marker);
    const size_t nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos) << text;
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(P(text.substr(0, nl)), P(dir), ec)) << text;
    EXPECT_EQ(text.substr(nl), "\n" + std::to_string(args.size()) + "\n");
    std::string lines;
    for (const std::string& a : args)
      lines += a + "\n";
    EXPECT_EQ(ReadFile(ArgsMarker), lines);
  }

  vltest::TTempDir Tmp;
  const std::string Src = Tmp.File("stage");
  const std::string Dest = Tmp.File("app");
  const std::string Log = Tmp.File("vlupdater.log");
  const std::string Marker = Tmp.File("started");
  const std::string ArgsMarker = Tmp.File("started-args");
  const std::string Exe = std::string("velmora") + vltest::ExeSuffix;
};

TEST_F(Updater, UnusableArgumentsChangeNothing) {
  struct TCase {
    const char* name;
    Args args;
    std::string start; // expected first log line
  };
  const std::string missing = Tmp.File("no-such-stage");
  const std::vector<TCase> cases = {
      {"missing source folder",
       {"--src", missing, "--dest", Dest, "--log", Log},
       "vlupdater start: pid=0 src=" + missing + " dest=" + Dest},
      {"source is a file",
       {"--src", Tmp.File("stage/velmora"), "--dest", Dest, "--log", Log},
       "vlupdater start: pid=0 src=" + Tmp.File("stage/velmora") + " dest=" + Dest},
      {"no source", {"--dest", Dest, "--log", Log}, "vlupdater start: pid=0 src= dest=" + Dest},
      {"no destination",
       {"--src", Src, "--log", Log},
       "vlupdater start: pid=0 src=" + Src + " dest="},
      {"destination as the last argument",
       {"--src", Src, "--log", Log, "--dest"},
       "vlupdater start: pid=0 src=" + Src + " dest="},
      {"options in capitals",
       {"--SRC", Src, "--Dest", Dest, "--log", Log},
       "vlupdater start: pid=0 src= dest="},
  };
  stage("velmora", "new program");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(P(Log));
    install("velmora", "old program");
    EXPECT_EQ(runUpdater(c.args), 2);
    EXPECT_EQ(installed("velmora"), "old program");
    EXPECT_EQ(logMessages(),
              (std::vector<std::string>{c.start, "bad arguments - aborting, nothing changed"}));
  }
}

TEST_F(Updater, ReadsOptionsInAnyOrder) {
  struct TCase {
    const char* name;
    Args args;
    int pid; // as logged
  };
  const std::vector<TCase> cases = {
      {"no pid", {"--src", Src, "--dest", Dest, "--log", Log}, 0},
      {"reversed", {"--log", Log, "--dest", Dest, "--src", Src, "--pid", "0"}, 0},
      {"extra arguments between",
       {"stray", "--log", Log, "-x", "--src", Src, "--verbose", "--dest", Dest, "--pid", "0"},
       0},
      {"first match wins",
       {"--src", Src, "--dest", Dest, "--log", Log, "--src", Tmp.File("no-such-stage")},
       0},
      {"trailing separators dropped", {"--src", Src + "//", "--dest", Dest + "/", "--log", Log}, 0},
      {"pid not a number", {"--pid", "abc", "--src", Src, "--dest", Dest, "--log", Log}, 0},
      {"pid with trailing junk", {"--pid", "12x", "--src", Src, "--dest", Dest, "--log", Log}, 0},
      {"pid beyond int", {"--pid", "99999999999", "--src", Src, "--dest", Dest, "--log", Log}, 0},
      {"negative pid is no process",
       {"--pid", "-1", "--src", Src, "--dest", Dest, "--log", Log},
       -1},
      {"pid as the last argument", {"--src", Src, "--dest", Dest, "--log", Log, "--pid"}, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(P(Log));
    fs::remove_all(P(Dest));
    stage("velmora", std::string("program for ") + c.name);
    EXPECT_EQ(runUpdater(c.args), 0);
    EXPECT_EQ(installed("velmora"), std::string("program for ") + c.name);
    const std::string pid = std::to_string(c.pid);
    EXPECT_EQ(logMessages(),
              (std::vector<std::string>{startLine(c.pid), "pid " + pid + " has exited",
                                        "copied 1 file(s), 0 failure(s)", "vlupdater done"}));
  }
}

TEST_F(Updater, CopiesTheReleaseAndKeepsTheUsersFiles) {
  stage("velmora", "#!/bin/sh\nexit 0\n");
  fs::permissions(P(Src + "/velmora"), fs::perms::owner_all);
  stage("lib/libvl.so", "new lib");
  stage("lib/deep/er/data.bin", std::string("\0\x01\xff", 3));
  stage(".hidden", "hidden file");
  stage("docs/history/changes.txt", "changes"); // not top level: copied
  stage("lib/velmora.ini", "defaults");         // not top level: copied
  stage("UPDATE.INI", "package update state");  // any letter case
  stage("Velmora.ini", "package settings");
  stage("update.ini", "package update state");
  stage("history/peer.log", "package history");
  stage("History/Other/x.log", "package history");
  stage("empty-folder/.keep", "");

  install("velmora", "old program");
  install("lib/libvl.so", "old lib");
  install("update.ini", "user update state");
  install("velmora.ini", "user settings");
  install("history/peer.log", "user history");
  install("notes.txt", "user notes");
  install("lib/libvl.so.new", "stale side file");

  EXPECT_EQ(runUpdater(standardArgs()), 0);

  EXPECT_EQ(installed("velmora"), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(isExecutable(Dest + "/velmora"));
  EXPECT_EQ(installed("lib/libvl.so"), "new lib");
  EXPECT_EQ(installed("lib/deep/er/data.bin"), std::string("\0\x01\xff", 3));
  EXPECT_EQ(installed(".hidden"), "hidden file");
  EXPECT_EQ(installed("docs/history/changes.txt"), "changes");
  EXPECT_EQ(installed("lib/velmora.ini"), "defaults");
  EXPECT_TRUE(fs::exists(P(Dest + "/empty-folder/.keep")));

  EXPECT_EQ(installed("update.ini"), "user update state");
  EXPECT_EQ(installed("velmora.ini"), "user settings");
  EXPECT_EQ(installed("history/peer.log"), "user history");
#ifndef _WIN32
  // (Windows' names ignore letter case: there these are the user's files.)
  EXPECT_FALSE(fs::exists(P(Dest + "/UPDATE.INI")));
  EXPECT_FALSE(fs::exists(P(Dest + "/Velmora.ini")));
  EXPECT_FALSE(fs::exists(P(Dest + "/History")));
#endif
  EXPECT_EQ(installed("notes.txt"), "user notes");
  EXPECT_EQ(newFilesBelow(Dest), std::vector<std::string>{});

  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{startLine(0), "pid 0 has exited",
                                      "copied 7 file(s), 0 failure(s)", "vlupdater done"}));
}

// A file that can be neither removed nor overwritten fails on its own: the
// rest is still copied, the program is still started, and no side file stays.
TEST_F(Updater, CountsAFileThatCannotBeReplacedAsFailed) {
  struct TCase {
    const char* name;
    bool needsNonRoot; // permissions do not stop root
    std::function<void()> lock;
  };
  std::unique_ptr<platform::TProcess> holder;
  std::vector<TCase> cases = {
      {"a non-empty folder in the way", false,
       [&] { install("locked/data.bin/inside", "user data"); }},
#ifndef _WIN32
      // Windows has no such folder right, and Wine running as root ignores
      // the read-only attribute.
      {"read-only file in a read-only folder", true,
       [&] {
         install("locked/data.bin", "old data");
         fs::permissions(P(Dest + "/locked/data.bin"), fs::perms::owner_read);
         fs::permissions(P(Dest + "/locked"), fs::perms::owner_read | fs::perms::owner_exec);
       }},
#else
      {"held open by a program that shares nothing", false,
       [&] {
         install("locked/data.bin", "old data");
         holder = vltest::HoldOpen(Dest + "/locked/data.bin", "none");
       }},
#endif
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && runningAsRoot()) continue;
    TearDown();
    fs::remove_all(P(Dest));
    fs::remove_all(P(Src));
    fs::remove(P(Log));
    fs::remove(P(Marker));
    stage("locked/data.bin", "new data");
    stageMarkerProgram();
    c.lock();

    Args args = standardArgs();
    args.insert(args.end(), {"--relaunch", Dest + "/" + Exe});
    EXPECT_EQ(runUpdater(args), 1);

    EXPECT_TRUE(vltest::WaitFor([&] { return existsFile(Marker); }, 10000));
    const std::vector<std::string> log = logMessages();
    ASSERT_GE(log.size(), 5u);
    // The failure names the file.
    EXPECT_EQ(log[log.size() - 4].rfind("copy failed " + Src + sep() + "locked" + sep() +
                                            "data.bin -> " + Dest + sep() + "locked" + sep() +
                                            "data.bin: ",
                                        0),
              0u)
        << log[log.size() - 4];
    EXPECT_EQ(log[log.size() - 3], "copied 1 file(s), 1 failure(s)");
    holder.reset();
    TearDown();
    EXPECT_EQ(newFilesBelow(Dest), std::vector<std::string>{});
  }
}

// Another program has an installed file open and shares deleting it, as
// Windows' own readers and virus scanners do. Deleting it first would only
// mark it there: the new file could not take the name, and the old one would
// vanish once the reader let go. The new file must be in place, and stay.
TEST_F(Updater, ReplacesAFileThatAnotherProgramHoldsOpen) {
  struct TCase {
    const char* name;
    const char* share;
  };
  const std::vector<TCase> cases = {
      {"sharing delete", "all"},
#ifdef _WIN32
      // No rename either: only the overwrite in place is left, which must
      // share reading and writing to get past such a reader.
      {"sharing read and write only", "rw"},
#endif
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(P(Log));
    stage("lib/data.bin", std::string("new data for ") + c.name);
    install("lib/data.bin", "old data");
    {
      auto holder = vltest::HoldOpen(Dest + "/lib/data.bin", c.share);
      EXPECT_EQ(runUpdater(standardArgs()), 0);
      EXPECT_EQ(installed("lib/data.bin"), std::string("new data for ") + c.name);
    }
    EXPECT_EQ(installed("lib/data.bin"), std::string("new data for ") + c.name);
    EXPECT_TRUE(logHas("copied 1 file(s), 0 failure(s)"));
    EXPECT_EQ(newFilesBelow(Dest), std::vector<std::string>{});
  }
}

// A program that is running cannot be overwritten on Windows, but it can be
// renamed: it is set aside as NAME.old, which the next run removes.
TEST_F(Updater, ReplacesARunningProgram) {
  const std::string exe = Dest + "/" + Exe;
  const std::string ready = Tmp.File("running");
  vltest::InstallChild(exe, {"touch", ready, "sleep", "60000"});
  platform::TProcess running;
  running.Start(exe, {});
  ASSERT_TRUE(vltest::WaitFor([&] { return existsFile(ready); }, 20000));
  stage(Exe, "new program");

  EXPECT_EQ(runUpdater(standardArgs()), 0);
  EXPECT_EQ(installed(Exe), "new program");
  EXPECT_TRUE(logHas("copied 1 file(s), 0 failure(s)"));
#ifdef _WIN32
  // The old program, still running, under its new name.
  EXPECT_TRUE(existsFile(exe + ".old"));
#endif
  running.Kill();
  running.Wait(-1);

  stage(Exe, "newer program");
  EXPECT_EQ(runUpdater(standardArgs()), 0);
  EXPECT_EQ(installed(Exe), "newer program");
  EXPECT_FALSE(existsFile(exe + ".old"));
  EXPECT_EQ(newFilesBelow(Dest), std::vector<std::string>{});
}

#ifdef _WIN32
// A file set aside because it was in use goes as soon as its holder lets go,
// not only at the next update.
TEST_F(Updater, RemovesASetAsideProgramOnceItHasEnded) {
  const std::string exe = Dest + "/" + Exe;
  const std::string ready = Tmp.File("running");
  vltest::InstallChild(exe, {"touch", ready, "sleep", "60000"});
  platform::TProcess running;
  running.Start(exe, {});
  ASSERT_TRUE(vltest::WaitFor([&] { return existsFile(ready); }, 20000));
  stage(Exe, "new program");

  platform::TProcess updater;
  updater.Start(VLUPDATER_PATH, standardArgs());
  ASSERT_TRUE(vltest::WaitFor([&] { return existsFile(exe + ".old"); }, 20000));
  running.Kill();
  running.Wait(-1);
  updater.Wait(-1);
  EXPECT_EQ(updater.ExitCode(), 0);
  EXPECT_EQ(installed(Exe), "new program");
  EXPECT_FALSE(existsFile(exe + ".old"));
  for (const std::string& m : logMessages())
    EXPECT_EQ(m.find("still in use"), std::string::npos) << m;
}
#endif

// --cleanup: the download folder that holds the stage goes once the copy is
// over; any other folder named there stays.
TEST_F(Updater, RemovesOnlyTheDownloadFolderThatHoldsTheStage) {
  const std::string work = Tmp.File("velmora-update");
  const std::string src = work + "/stage";
  const std::string other = Tmp.File("other");
  put(work + "/package.zip", "zip bytes");
  put(src + "/" + Exe, "new program");
  put(other + "/keep", "mine");
  struct TCase {
    const char* Name;
    std::string Cleanup;
    bool Removed;
  };
  const TCase cases[] = {
      {"the folder above the stage", work, true}, {"with a trailing separator", work + "/", true},
      {"a folder beside it", other, false},       {"the stage itself", src, false},
      {"inside the stage", src + "/sub", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (!existsFile(src + "/" + Exe)) {
      put(work + "/package.zip", "zip bytes");
      put(src + "/" + Exe, "new program");
    }
    fs::remove(P(Log));
    EXPECT_EQ(runUpdater({"--pid", "0", "--src", src, "--dest", Dest, "--log", Log, "--cleanup",
                          c.Cleanup}),
              0);
    EXPECT_EQ(installed(Exe), "new program");
    EXPECT_EQ(existsFile(work), !c.Removed);
    EXPECT_EQ(ReadFile(other + "/keep"), "mine");
  }
}

#ifndef _WIN32
// Links in the stage are not followed, and a link in the installation never
// lets a copy write outside it. (Wine offers no symbolic links to test with.)
TEST_F(Updater, NeverFollowsSymbolicLinks) {
  const std::string outside = Tmp.File("outside");
  put(outside + "/secret", "secret");
  put(outside + "/victim", "untouched");
  stage("velmora", "new program");
  fs::create_symlink(P(outside + "/secret"), P(Src + "/leak.txt"));
  fs::create_directory_symlink(P(outside), P(Src + "/leakdir"));
  stage("plugins/p.so", "plugin");
  stage("config.txt", "new config");
  fs::create_directory_symlink(P(outside), P(Dest + "/plugins"));
  fs::create_symlink(P(outside + "/victim"), P(Dest + "/config.txt"));

  EXPECT_EQ(runUpdater(standardArgs()), 1);

  EXPECT_FALSE(existsFile(Dest + "/leak.txt"));
  EXPECT_FALSE(existsFile(Dest + "/leakdir"));
  EXPECT_FALSE(existsFile(outside + "/p.so"));
  EXPECT_EQ(ReadFile(outside + "/victim"), "untouched");
  // The link itself was replaced by the new file.
  EXPECT_FALSE(fs::is_symlink(P(Dest + "/config.txt")));
  EXPECT_EQ(installed("config.txt"), "new config");
  EXPECT_EQ(installed("velmora"), "new program");
  EXPECT_TRUE(logHas("copy failed " + Src + "/leak.txt -> " + Dest +
                     "/leak.txt: symbolic link not followed"));
  EXPECT_TRUE(logHas("copied 2 file(s), 3 failure(s)"));
}
#endif

TEST_F(Updater, WaitsForTheProgramToEnd) {
  stage("velmora", "new program");
  platform::TProcess program;
  program.Start(vltest::ChildProgram(), {"sleep", "2000"});
  const int64_t pid = program.Pid();
  EXPECT_EQ(runUpdater(standardArgs(std::to_string(pid))), 0);
  // Had the helper not waited, the program would still be running now. On
  // POSIX it is not reaped until here, so the helper also has to see an
  // ended but unreaped process as ended.
  EXPECT_TRUE(program.Wait(0));
  program.Kill();
  program.Wait(-1);
  EXPECT_TRUE(logHas("pid " + std::to_string(pid) + " has exited"));
  EXPECT_EQ(installed("velmora"), "new program");
}

TEST_F(Updater, RelaunchesTheProgram) {
  struct TCase {
    const char* name;
    std::string relaunch; // as passed
    std::string cwd;      // the helper's own working folder
    std::string config;   // --config, when given
    std::vector<std::string> expectLog;
    bool started;
  };
  const std::string exe = Dest + "/" + Exe;
  const std::string readme = Dest + "/readme.txt";
  const std::string settings = Tmp.File("settings/velmora.ini");
  const std::vector<TCase> cases = {
      {"absolute path", exe, "", "", {"relaunching " + exe}, true},
      {"path relative to the helper's folder",
       "app/" + Exe,
       Tmp.Path(),
       "",
       {"relaunching app/" + Exe},
       true},
      {"on the settings file it ran with",
       exe,
       "",
       settings,
       {"relaunching " + exe + " --config=" + settings},
       true},
      {"missing target",
       Dest + "/gone",
       "",
       settings,
       {"relaunch target not found: " + Dest + "/gone"},
       false},
      {"not executable", readme, "", "", {"relaunching " + readme, "relaunch failed: "}, false},
  };
  stageMarkerProgram();
  stage("readme.txt", "not a program");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(P(Log));
    fs::remove(P(Marker));
    fs::remove(P(ArgsMarker));
    Args args = standardArgs();
    args.insert(args.end(), {"--relaunch", c.relaunch});
    if (!c.config.empty()) args.insert(args.end(), {"--config", c.config});
    EXPECT_EQ(runUpdater(args, c.cwd), 0);

    std::vector<std::string> expected = {startLine(0), "pid 0 has exited",
                                         "copied 2 file(s), 0 failure(s)"};
    expected.insert(expected.end(), c.expectLog.begin(), c.expectLog.end());
    expected.push_back("vlupdater done");
    std::vector<std::string> log = logMessages();
    // The system's reason comes after "relaunch failed: ".
    for (std::string& line : log)
      if (line.rfind("relaunch failed: ", 0) == 0 && line.size() > 17) line.resize(17);
    EXPECT_EQ(log, expected);

    if (c.started) {
      // Started in its own folder, on the same settings file or with no
      // arguments at all.
      ASSERT_TRUE(vltest::WaitFor([&] { return existsFile(Marker); }, 10000));
      expectStartedIn(Dest, c.config.empty() ? Args{} : Args{"--config=" + c.config});
    } else {
      EXPECT_FALSE(existsFile(Marker));
    }
  }
}

// Program folders often hold blanks, and users' names letters beyond ASCII:
// the paths must survive the command line, the copy, the log and the start.
TEST_F(Updater, WorksInAFolderWithBlanksAndNonAsciiLetters) {
  const std::string src = Tmp.File("Stage Ärger");
  const std::string dest = Tmp.File("Program Files/Velmora Ünïcødé Δ");
  const std::string exe = dest + "/" + Exe;
  // A backslash before a blank and at the end stays as it is on Windows'
  // command line (elsewhere it is an ordinary letter).
  const std::string config = Tmp.File("Mes réglages\\ Ω/velmora ß.ini\\");
  fs::create_directories(P(src));
  vltest::InstallChild(src + "/" + Exe, {"args", ArgsMarker, "cwd", Marker});
  fs::create_directories(P(dest));
  fs::rename(P(src + "/" + Exe + ".steps"), P(exe + ".steps"));
  put(src + "/Dokument ö.txt", "new");

  EXPECT_EQ(runUpdater({"--src", src, "--dest", dest, "--relaunch", exe, "--log", Log, "--config",
                        config}),
            0);
  EXPECT_EQ(ReadFile(dest + "/Dokument ö.txt"), "new");
  EXPECT_TRUE(logHas("vlupdater start: pid=0 src=" + src + " dest=" + dest));
  EXPECT_TRUE(logHas("relaunching " + exe + " --config=" + config));
  ASSERT_TRUE(vltest::WaitFor([&] { return existsFile(Marker); }, 10000));
  expectStartedIn(dest, {"--config=" + config});
}

TEST_F(Updater, AppendsToTheLogAcrossRuns) {
  stage("velmora", "new program");
  EXPECT_EQ(runUpdater(standardArgs()), 0);
  EXPECT_EQ(runUpdater({"--src", Tmp.File("nothing"), "--dest", Dest, "--log", Log}), 2);
  EXPECT_EQ(
      logMessages(),
      (std::vector<std::string>{
          startLine(0), "pid 0 has exited", "copied 1 file(s), 0 failure(s)", "vlupdater done",
          "vlupdater start: pid=0 src=" + Tmp.File("nothing") + " dest=" + Dest,
          "bad arguments - aborting, nothing changed"}));
  // No log wanted: the helper still does its work.
  fs::remove(P(Log));
  stage("velmora", "newer program");
  EXPECT_EQ(runUpdater({"--src", Src, "--dest", Dest}), 0);
  EXPECT_EQ(installed("velmora"), "newer program");
  EXPECT_FALSE(existsFile(Log));
}

} // namespace
