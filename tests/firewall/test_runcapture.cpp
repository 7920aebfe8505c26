// The process runner that the firewall query reads its tools through.

#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A stand-in program that works through steps (tests/support/vlchild.cpp).
std::string child(const vltest::TTempDir& dir, const std::string& name,
                  const std::vector<std::string>& steps) {
  const std::string path = dir.File(name) + vltest::ExeSuffix;
  vltest::InstallChild(path, steps);
  return path;
}

// Joins the steps for failure messages: the table cases all install their program as "p", so its
// name would not tell which case failed.
std::string describe(const std::vector<std::string>& steps) {
  std::string s;
  for (const std::string& step : steps)
    s += step + " ";
  return s;
}

// Trimming takes blanks, line ends and the control byte \x01 off both ends but keeps inner ones:
// "a\nb\n" gives "a\nb". A non-zero exit code makes the result false, yet the output read so far
// is still handed over, as "half" shows.
TEST(RunAndCapture, OutputTrimmedStderrDroppedExitCodeCounts) {
  vltest::TTempDir dir;
  struct TCase {
    std::vector<std::string> steps;
    bool ok;
    std::string out;
  } cases[] = {
      {{"out", " \\t\\r\\n Private True \\r\\n\\x01"}, true, "Private True"},
      {{"out", "out\\n", "err", "noise\\n"}, true, "out"},
      {{"out", "half\\n", "exit", "3"}, false, "half"},
      {{"out", "a\\nb\\n"}, true, "a\nb"},
      {{"exit", "0"}, true, ""},
  };
  for (const auto& c : cases) {
    const std::string prog = child(dir, "p", c.steps);
    // The old text must be replaced even when the program prints nothing, as in the last case.
    std::string out = "stale";
    EXPECT_EQ(platform::RunAndCapture(prog, {}, out), c.ok) << describe(c.steps);
    EXPECT_EQ(out, c.out) << describe(c.steps);
  }
}

TEST(RunAndCapture, ArgumentsArriveOneByOneWithoutAShell) {
  vltest::TTempDir dir;
  const std::string prog = child(dir, "args", {"brackets"});
  std::string out;
  // A shell would split the first argument, expand the second, cut the third at the semicolon,
  // strip the quotes and lose the empty one.
  ASSERT_TRUE(platform::RunAndCapture(prog, {"two words", "$HOME", "a;b", "\"q\"", ""}, out));
  EXPECT_EQ(out, "[two words][$HOME][a;b][\"q\"][]");
}

TEST(RunAndCapture, MissingProgramAndTimeoutGiveFalse) {
  std::string out = "stale";
  EXPECT_FALSE(platform::RunAndCapture("velmora-no-such-program", {"x"}, out));
  EXPECT_EQ(out, "");
  vltest::TTempDir dir;
  const std::string prog = child(dir, "slow", {"out", "started\\n", "sleep", "30000"});
  const int64_t t0 = platform::MonotonicMs();
  EXPECT_FALSE(platform::RunAndCapture(prog, {}, out, 300));
  // The bound lies between the 300 ms limit and the child's 30000 ms sleep, which leaves a slow
  // machine room but still catches a runner that waits for the child.
  EXPECT_LT(platform::MonotonicMs() - t0, 20000); // killed, not waited for
}

TEST(RunWithInput, LargeInputEchoedWhileOutputIsRead) {
  // More than either pipe holds: writing and reading must take turns.
  std::string input;
  // Numbered lines make a lost, repeated or swapped piece show up in the comparison.
  for (int i = 0; input.size() < 1500000; ++i)
    input += "line " + std::to_string(i) + "\n";
  vltest::TTempDir dir;
  const std::string prog = child(dir, "cat", {"cat"});
  int idles = 0;
  const platform::TProcessResult r = platform::RunWithInput(prog, {}, input, [&] { ++idles; });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.TimedOut);
  // Compared inside EXPECT_TRUE so that a failure prints two sizes, not two texts of 1.5 MB.
  EXPECT_TRUE(r.Output == input) << r.Output.size() << " of " << input.size();
}

TEST(RunWithInput, ProgramIgnoringInputAndStderrCollected) {
  vltest::TTempDir dir;
  // Ends without reading: the rest of the input is dropped, not an error,
  // and the broken pipe does not end the test.
  const std::string prog = child(dir, "deaf", {"out", "out\\n", "err", "err\\n", "exit", "7"});
  const platform::TProcessResult r =
      platform::RunWithInput(prog, {}, std::string(4 << 20, 'x'), {});
  EXPECT_EQ(r.ExitCode, 7);
  // Unlike RunAndCapture, this keeps stderr and the final line end.
  EXPECT_EQ(r.Output, "out\nerr\n");
}

TEST(RunWithInput, TimeoutKillsAndMissingProgramThrows) {
  vltest::TTempDir dir;
  const std::string prog = child(dir, "stuck", {"sleep", "30000"});
  const platform::TProcessResult r = platform::RunWithInput(prog, {}, "", {}, 200);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_NE(r.ExitCode, 0);
  // RunAndCapture reports the same missing program by returning false.
  EXPECT_THROW(platform::RunWithInput("velmora-no-such-program", {}, "x", {}), std::runtime_error);
}

} // namespace
