// The updater helper run as a program against throw-away folders: its
// options, the wait for the program to end, what it copies and what it must
// leave alone, the relaunch, its log and its exit codes.

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using vltest::ReadFile;
using vltest::WriteFile;

namespace {

using Args = std::vector<std::string>;

pid_t spawn(const std::string& program, const Args& args, const std::string& cwd = {}) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the helper to its end and gives its exit code.
int runUpdater(const Args& args, const std::string& cwd = {}) {
  return waitExit(spawn(VLUPDATER_PATH, args, cwd));
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
}

std::vector<std::string> newFilesBelow(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".new") found.push_back(e.path().string());
  return found;
}

class Updater : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(Src);
    fs::create_directories(Dest);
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
    fs::create_directories(fs::path(path).parent_path());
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
    if (!fs::exists(Log)) return out;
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

  // A program that records where and with how many arguments it was started.
  void writeMarkerProgram(const std::string& path) const {
    put(path, "#!/bin/sh\n{ pwd -P; echo \"$#\"; } > '" + Marker + ".tmp' && mv '" + Marker +
                  ".tmp' '" + Marker + "'\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  vltest::TTempDir Tmp;
  const std::string Src = Tmp.File("stage");
  const std::string Dest = Tmp.File("app");
  const std::string Log = Tmp.File("vlupdater.log");
  const std::string Marker = Tmp.File("started");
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
    fs::remove(Log);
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
    fs::remove(Log);
    fs::remove_all(Dest);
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
  fs::permissions(Src + "/velmora", fs::perms::owner_all);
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
  EXPECT_TRUE(fs::exists(Dest + "/empty-folder/.keep"));

  EXPECT_EQ(installed("update.ini"), "user update state");
  EXPECT_EQ(installed("velmora.ini"), "user settings");
  EXPECT_EQ(installed("history/peer.log"), "user history");
  EXPECT_FALSE(fs::exists(Dest + "/UPDATE.INI"));
  EXPECT_FALSE(fs::exists(Dest + "/Velmora.ini"));
  EXPECT_FALSE(fs::exists(Dest + "/History"));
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
  const std::vector<TCase> cases = {
      {"a non-empty folder in the way", false,
       [&] { install("locked/data.bin/inside", "user data"); }},
      {"read-only file in a read-only folder", true,
       [&] {
         install("locked/data.bin", "old data");
         fs::permissions(Dest + "/locked/data.bin", fs::perms::owner_read);
         fs::permissions(Dest + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && geteuid() == 0) continue;
    TearDown();
    fs::remove_all(Dest);
    fs::remove_all(Src);
    fs::remove(Log);
    fs::remove(Marker);
    stage("locked/data.bin", "new data");
    stage("velmora", "x");
    writeMarkerProgram(Src + "/velmora");
    c.lock();

    Args args = standardArgs();
    args.insert(args.end(), {"--relaunch", Dest + "/velmora"});
    EXPECT_EQ(runUpdater(args), 1);

    EXPECT_TRUE(vltest::WaitFor([&] { return fs::exists(Marker); }, 10000));
    const std::vector<std::string> log = logMessages();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[log.size() - 3], "copied 1 file(s), 1 failure(s)");
    TearDown();
    EXPECT_EQ(newFilesBelow(Dest), std::vector<std::string>{});
  }
}

// Links in the stage are not followed, and a link in the installation never
// lets a copy write outside it.
TEST_F(Updater, NeverFollowsSymbolicLinks) {
  const std::string outside = Tmp.File("outside");
  put(outside + "/secret", "secret");
  put(outside + "/victim", "untouched");
  stage("velmora", "new program");
  fs::create_symlink(outside + "/secret", Src + "/leak.txt");
  fs::create_directory_symlink(outside, Src + "/leakdir");
  stage("plugins/p.so", "plugin");
  stage("config.txt", "new config");
  fs::create_directory_symlink(outside, Dest + "/plugins");
  fs::create_symlink(outside + "/victim", Dest + "/config.txt");

  EXPECT_EQ(runUpdater(standardArgs()), 1);

  EXPECT_FALSE(fs::exists(fs::symlink_status(Dest + "/leak.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dest + "/leakdir")));
  EXPECT_FALSE(fs::exists(outside + "/p.so"));
  EXPECT_EQ(ReadFile(outside + "/victim"), "untouched");
  // The link itself was replaced by the new file.
  EXPECT_FALSE(fs::is_symlink(Dest + "/config.txt"));
  EXPECT_EQ(installed("config.txt"), "new config");
  EXPECT_EQ(installed("velmora"), "new program");
  EXPECT_TRUE(logHas("copy failed " + Src + "/leak.txt -> " + Dest +
                     "/leak.txt: symbolic link not followed"));
  EXPECT_TRUE(logHas("copied 2 file(s), 3 failure(s)"));
}

TEST_F(Updater, WaitsForTheProgramToEnd) {
  stage("velmora", "new program");
  const pid_t program = spawn("sleep", {"2"});
  EXPECT_EQ(runUpdater(standardArgs(std::to_string(program))), 0);
  // Had the helper not waited, the program would still be running now. It is
  // not reaped until here, so the helper also has to see an ended but
  // unreaped process as ended.
  int status = 0;
  EXPECT_EQ(waitpid(program, &status, WNOHANG), program);
  if (waitpid(program, &status, WNOHANG) == 0) {
    kill(program, SIGKILL);
    waitpid(program, &status, 0);
  }
  EXPECT_TRUE(logHas("pid " + std::to_string(program) + " has exited"));
  EXPECT_EQ(installed("velmora"), "new program");
}

TEST_F(Updater, RelaunchesTheProgram) {
  struct TCase {
    const char* name;
    std::string relaunch; // as passed
    std::string cwd;      // the helper's own working folder
    std::vector<std::string> expectLog;
    bool started;
  };
  const std::string exe = Dest + "/velmora";
  const std::vector<TCase> cases = {
      {"absolute path", exe, "", {"relaunching " + exe}, true},
      {"path relative to the helper's folder",
       "app/velmora",
       Tmp.Path(),
       {"relaunching app/velmora"},
       true},
      {"missing target",
       Dest + "/gone",
       "",
       {"relaunch target not found: " + Dest + "/gone"},
       false},
      {"not executable",
       Dest + "/readme.txt",
       "",
       {"relaunching " + Dest + "/readme.txt", "relaunch failed: Permission denied"},
       false},
  };
  stage("velmora", "x");
  writeMarkerProgram(Src + "/velmora");
  stage("readme.txt", "not a program");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Log);
    fs::remove(Marker);
    Args args = standardArgs();
    args.insert(args.end(), {"--relaunch", c.relaunch});
    EXPECT_EQ(runUpdater(args, c.cwd), 0);

    std::vector<std::string> expected = {startLine(0), "pid 0 has exited",
                                         "copied 2 file(s), 0 failure(s)"};
    expected.insert(expected.end(), c.expectLog.begin(), c.expectLog.end());
    expected.push_back("vlupdater done");
    EXPECT_EQ(logMessages(), expected);

    if (c.started) {
      // Started in its own folder, with no arguments at all.
      ASSERT_TRUE(vltest::WaitFor([&] { return fs::exists(Marker); }, 10000));
      EXPECT_EQ(ReadFile(Marker), fs::canonical(Dest).string() + "\n0\n");
    } else {
      EXPECT_FALSE(fs::exists(Marker));
    }
  }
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
  fs::remove(Log);
  stage("velmora", "newer program");
  EXPECT_EQ(runUpdater({"--src", Src, "--dest", Dest}), 0);
  EXPECT_EQ(installed("velmora"), "newer program");
  EXPECT_FALSE(fs::exists(Log));
}

} // namespace
