// Local requests between one user's programs: the round trip, a name left
// behind by a copy that is gone, nobody listening, and clients that send
// too much or nothing.

#include "platform/localsocket.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

class LocalSocket : public ::testing::Test {
protected:
  std::string Name() const {
#ifdef _WIN32
    return "velmora-test-" + std::to_string(platform::MonotonicMs());
#else
    return Tmp.File("sock");
#endif
  }
  vltest::TTempDir Tmp;
};

TEST_F(LocalSocket, RequestsAreAnsweredInTurnAndStopEndsListening) {
  const std::string name = Name();
  // The listener's thread writes, this one reads: the order through the
  // socket is real but invisible to ThreadSanitizer, hence the lock.
  std::mutex heardLock;
  std::vector<std::string> heard;
  platform::TLocalListener listener;
  listener.Start(name, [&](const std::string& line) {
    std::lock_guard<std::mutex> g(heardLock);
    heard.push_back(line);
    return line == "quiet" ? std::string() : "ok " + line;
  });
  EXPECT_EQ(platform::LocalRequest(name, "show", 4000), "ok show");
  EXPECT_EQ(platform::LocalRequest(name, "show token-1", 4000), "ok show token-1");
  EXPECT_EQ(platform::LocalRequest(name, "quiet", 4000), "");
  // Longer than a request may be: refused before it reaches the handler.
  EXPECT_EQ(platform::LocalRequest(name, std::string(platform::LocalLineMax + 1, 'x'), 4000), "");
  {
    std::lock_guard<std::mutex> g(heardLock);
    EXPECT_EQ(heard, (std::vector<std::string>{"show", "show token-1", "quiet"}));
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "others could connect";
  // Nothing of the private bind folder stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(Tmp.Path()), fs::directory_iterator()), 1);
#endif
  listener.Stop();
  EXPECT_EQ(platform::LocalRequest(name, "show", 1000), "");
#ifndef _WIN32
  EXPECT_FALSE(fs::exists(name));
#endif
}

TEST_F(LocalSocket, NobodyListeningAnswersNothingAtOnce) {
  const int64_t t0 = platform::MonotonicMs();
  EXPECT_EQ(platform::LocalRequest(Name(), "show", 4000), "");
  EXPECT_LT(platform::MonotonicMs() - t0, 3000);
}

#ifndef _WIN32
TEST_F(LocalSocket, TakesOverANameLeftBehindAndOutlastsASilentClient) {
  const std::string name = Name();
  // What a killed copy leaves: a socket file nobody listens on.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    name.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  EXPECT_EQ(platform::LocalRequest(name, "show", 1000), "");
  platform::TLocalListener listener;
  listener.Start(name, [](const std::string&) { return std::string("ok"); });

  // A client that connects and says nothing is dropped; the next is heard.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(platform::LocalRequest(name, "show", 4000), "ok");
  ::close(silent);

  // A second listener on the name (a later rightful owner) is not undone
  // when the first one stops.
  platform::TLocalListener later;
  later.Start(name, [](const std::string&) { return std::string("later"); });
  listener.Stop();
  EXPECT_EQ(platform::LocalRequest(name, "show", 4000), "later");
}

// The name every start of this user's agrees on lies in the user's private
// folder, even without a runtime folder: a folder another user made first
// under the shared temporary folder's name changes nothing.
TEST_F(LocalSocket, ServerNameIsInThePrivateFolderNotTheSharedOne) {
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* var : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME", "TMPDIR"})
    saved.emplace_back(var, platform::GetEnv(var));
  platform::UnsetEnv("XDG_RUNTIME_DIR");
  platform::UnsetEnv("XDG_CACHE_HOME");
  platform::SetEnv("HOME", Tmp.File("home"));
  platform::SetEnv("TMPDIR", Tmp.File("shared"));
  fs::create_directories(Tmp.File("shared/velmora-k1"));
  fs::permissions(Tmp.File("shared/velmora-k1"), fs::perms::owner_read | fs::perms::owner_exec);

  const std::string name = platform::LocalServerName("velmora-k1");
  EXPECT_EQ(name, Tmp.File("home/.cache/velmora/velmora-k1"));
  platform::TLocalListener listener;
  listener.Start(name, [](const std::string&) { return std::string("ok"); });
  EXPECT_EQ(platform::LocalRequest(platform::LocalServerName("velmora-k1"), "show", 4000), "ok");
  listener.Stop();

  fs::create_directories(Tmp.File("run"));
  platform::SetEnv("XDG_RUNTIME_DIR", Tmp.File("run"));
  EXPECT_EQ(platform::LocalServerName("velmora-k1"), Tmp.File("run/velmora/velmora-k1"));
  // Too long for a socket's path: said at once, not found out at bind.
  EXPECT_THROW(platform::LocalServerName(std::string(200, 'k')), std::runtime_error);

  for (const auto& [var, value] : saved)
    value.empty() ? platform::UnsetEnv(var) : platform::SetEnv(var, value);
}
#endif

} // namespace
