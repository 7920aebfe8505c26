// The socket layer on real sockets, inside the test's own network namespace.

#include "core/vlsock.h"
#include "core/wire.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace {

class Sock : public ::testing::Test {
protected:
  void SetUp() override {
    if (!vltest::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace";
    SockStartup();
  }
};

std::string errorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const ESocketError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(Sock, ErrorTexts) {
  TSocket l = TcpListen(41000);
  EXPECT_TRUE(std::regex_match(errorText([] { TcpListen(41000); }),
                               std::regex(R"(Cannot listen on TCP port 41000 \(error \d+\))")));
  SockClose(l);
  EXPECT_EQ(l, InvalidSocket);

  EXPECT_TRUE(
      std::regex_match(errorText([] { TcpConnect("127.0.0.1", 41001, 2000); }),
                       std::regex(R"(Cannot connect to 127\.0\.0\.1:41001 \(error \d+\))")));
  // Nobody answers ARP for 10.99.0.2 on the namespace's veth: the connect
  // hangs until our limit.
  EXPECT_EQ(errorText([] { TcpConnect("10.99.0.2", 9, 300); }),
            "Connection to 10.99.0.2:9 timed out");
}

TEST_F(Sock, IsIPv4) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {{"1.2.3.4", true},    {"255.255.255.255", true}, {"0.0.0.0", true},
               {"256.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
               {" 1.2.3.4", false},  {"a.b.c.d", false},        {"", false},
               {"1..2.3", false},    {"host.example", false}};
  for (const auto& c : cases)
    EXPECT_EQ(IsIPv4(c.text), c.ok) << c.text;
}

TEST_F(Sock, LocalHostNamePrefersComputerName) {
  platform::SetEnv("COMPUTERNAME", "DESK-7");
  EXPECT_EQ(LocalHostName(), "DESK-7");
  platform::UnsetEnv("COMPUTERNAME");
  const std::string sys = platform::SystemHostName();
  EXPECT_EQ(LocalHostName(), sys.empty() ? std::string("localhost") : sys);
}

TEST_F(Sock, UdpRoundTripReportsTheSender) {
  TSocket in = UdpOpen(41002, true);
  TSocket out = UdpOpen(0, true);
  ASSERT_TRUE(UdpSendTo(out, "127.0.0.1", 41002, "hello"));
  ASSERT_TRUE(SockReadable(in, 2000));
  std::string data, from;
  ASSERT_TRUE(UdpRecvFrom(in, data, from));
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(from, "127.0.0.1");
  SockClose(in);
  SockClose(out);
}

struct TPair {
  TSocket Listener = InvalidSocket, Client = InvalidSocket, Server = InvalidSocket;
  explicit TPair(uint16_t port) {
    Listener = TcpListen(port);
    Client = TcpConnect("127.0.0.1", port, 2000);
    std::string addr;
    EXPECT_TRUE(SockReadable(Listener, 2000));
    Server = TcpAccept(Listener, addr);
    EXPECT_EQ(addr, "127.0.0.1");
  }
  ~TPair() {
    SockClose(Client);
    SockClose(Server);
    SockClose(Listener);
  }
};

TEST_F(Sock, FramesOverAConnection) {
  {
    // The largest frame is read whole; a writer thread, since it exceeds the
    // socket buffers.
    TPair p(41003);
    const std::string big = "{\"a\":\"" + std::string(MaxFrameSize - 8, 'y') + "\"}";
    std::thread w([&] { SendAll(p.Client, EncodeFrame(big).data(), big.size() + 4); });
    auto v = ReadFrame(p.Server, 5000);
    w.join();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(JsonStr(*v, "a").size(), MaxFrameSize - 8);
  }
  {
    // One byte over the limit is refused before any payload is read: the
    // bytes after the header are still waiting in the socket.
    TPair p(41004);
    const std::string head("\x00\x40\x00\x01", 4);
    ASSERT_TRUE(SendAll(p.Client, (head + "XYZ").data(), 7));
    EXPECT_FALSE(ReadFrame(p.Server, 5000).has_value());
    char rest[3];
    ASSERT_TRUE(RecvAll(p.Server, rest, 3, 2000));
    EXPECT_EQ(std::string(rest, 3), "XYZ");
  }
  {
    TPair p(41005);
    TJson j = TJson::object();
    j["type"] = "msg";
    j["text"] = "hi";
    ASSERT_TRUE(SendFrame(p.Client, j));
    auto v = ReadFrame(p.Server, 5000);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, j);
    // The peer hangs up mid-frame: nothing.
    ASSERT_TRUE(SendAll(p.Client, "\x00\x00\x00\x09{\"a\"", 8));
    SockClose(p.Client);
    EXPECT_FALSE(ReadFrame(p.Server, 5000).has_value());
  }
}

TEST_F(Sock, RecvAllGivesUpWhenAborted) {
  TPair p(41006);
  std::atomic<bool> abort{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    abort = true;
  });
  char b[4];
  // A silent peer and a 30 s limit: only the abort flag can end this soon
  // enough for the test's own time limit.
  EXPECT_FALSE(RecvAll(p.Server, b, 4, 30000, &abort));
  t.join();
}

#ifdef _WIN32
// On Windows SO_REUSEADDR lets a second socket bind a port that is already
// listening, and take its connections; our listener must refuse that.
// Wine cannot show the takeover (its SO_REUSEADDR keeps Linux's rules, so
// the bind fails there either way): under Wine the option itself is what
// this checks.
TEST_F(Sock, ListenerCannotBeTakenOverWithAddressReuse) {
  TSocket l = TcpListen(41007);
  int exclusive = 0;
  int len = sizeof exclusive;
  ASSERT_EQ(::getsockopt(SOCKET(l), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                         reinterpret_cast<char*>(&exclusive), &len),
            0);
  EXPECT_EQ(exclusive, 1);
  const SOCKET thief = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(thief, INVALID_SOCKET);
  const int on = 1;
  ::setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(41007);
  EXPECT_NE(::bind(thief, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::closesocket(thief);
  SockClose(l);
}
#endif

} // namespace
