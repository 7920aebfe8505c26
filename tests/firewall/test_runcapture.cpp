// The process runner that the firewall query reads its tools through.

#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

std::string script(const vltest::TTempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.File(name);
  vltest::WriteFile(path, "#!/bin/sh\n" + body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

TEST(RunAndCapture, OutputTrimmedStderrDroppedExitCodeCounts) {
  vltest::TTempDir dir;
  struct TCase {
    const char* body;
    bool ok;
    std::string out;
  } cases[] = {
      {"printf ' \\t\\r\\n Private True \\r\\n\\001'\n", true, "Private True"},
      {"echo out; echo noise >&2\n", true, "out"},
      {"echo half; exit 3\n", false, "half"},
      {"printf 'a\\nb\\n'\n", true, "a\nb"},
      {"exit 0\n", true, ""},
  };
  for (const auto& c : cases) {
    const std::string prog = script(dir, "p.sh", c.body);
    std::string out = "stale";
    EXPECT_EQ(platform::RunAndCapture(prog, {}, out), c.ok) << c.body;
    EXPECT_EQ(out, c.out) << c.body;
  }
}

TEST(RunAndCapture, ArgumentsArriveOneByOneWithoutAShell) {
  vltest::TTempDir dir;
  const std::string prog =
      script(dir, "args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
  std::string out;
  ASSERT_TRUE(platform::RunAndCapture(prog, {"two words", "$HOME", "a;b", "\"q\"", ""}, out));
  EXPECT_EQ(out, "[two words][$HOME][a;b][\"q\"][]");
}

TEST(RunAndCapture, MissingProgramAndTimeoutGiveFalse) {
  std::string out = "stale";
  EXPECT_FALSE(platform::RunAndCapture("velmora-no-such-program", {"x"}, out));
  EXPECT_EQ(out, "");
  vltest::TTempDir dir;
  const std::string prog = script(dir, "slow.sh", "echo started; exec sleep 30\n");
  const int64_t t0 = platform::MonotonicMs();
  EXPECT_FALSE(platform::RunAndCapture(prog, {}, out, 300));
  EXPECT_LT(platform::MonotonicMs() - t0, 20000); // killed, not waited for
}

TEST(RunWithInput, LargeInputEchoedWhileOutputIsRead) {
  // More than either pipe holds: writing and reading must take turns.
  std::string input;
  for (int i = 0; input.size() < 1500000; ++i)
    input += "line " + std::to_string(i) + "\n";
  vltest::TTempDir dir;
  const std::string prog = script(dir, "cat.sh", "exec cat\n");
  int idles = 0;
  const platform::TProcessResult r = platform::RunWithInput(prog, {}, input, [&] { ++idles; });
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_TRUE(r.Output == input) << r.Output.size() << " of " << input.size();
}

TEST(RunWithInput, ProgramIgnoringInputAndStderrCollected) {
  vltest::TTempDir dir;
  // Ends without reading: the rest of the input is dropped, not an error,
  // and the broken pipe does not end the test.
  const std::string prog = script(dir, "deaf.sh", "echo out; echo err >&2; exit 7\n");
  const platform::TProcessResult r =
      platform::RunWithInput(prog, {}, std::string(4 << 20, 'x'), {});
  EXPECT_EQ(r.ExitCode, 7);
  EXPECT_EQ(r.Output, "out\nerr\n");
}

TEST(RunWithInput, TimeoutKillsAndMissingProgramThrows) {
  vltest::TTempDir dir;
  const std::string prog = script(dir, "stuck.sh", "exec sleep 30\n");
  const platform::TProcessResult r = platform::RunWithInput(prog, {}, "", {}, 200);
  EXPECT_TRUE(r.TimedOut);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_THROW(platform::RunWithInput("velmora-no-such-program", {}, "x", {}), std::runtime_error);
}

} // namespace
