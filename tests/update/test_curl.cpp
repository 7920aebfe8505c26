// CurlDownload with the real curl against servers on 127.0.0.1, inside a
// private network namespace: a plain HTTP server that must never be asked,
// and an HTTPS server with a certificate made for the test.

#include "update/vlupdate.h"

#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class Curl : public ::testing::Test {
protected:
  void SetUp() override {
    if (!vltest::InPrivateNetns()) GTEST_SKIP() << "needs a private network namespace";
#ifdef _WIN32
    // The servers and the certificate come from Linux's python3 and openssl,
    // and Wine has no curl.exe (Windows 10 and later ship one): the Windows
    // build's command line to curl is checked with the stand-in instead
    // (test_update_manifest).
    GTEST_SKIP() << "needs the system's curl.exe, python3 and openssl";
#endif
    fs::create_directories(Dir.File("www"));
    vltest::WriteFile(Dir.File("www/file.bin"), std::string(100000, 'q'));
  }
  void TearDown() override {
    if (Server.Running()) Server.Kill();
    Server.Wait(5000);
  }
  // Starts python3 with a script and waits for it to print its port.
  int startServer(const std::string& script) {
    vltest::WriteFile(Dir.File("server.py"), script);
    Server.Start("python3", {Dir.File("server.py"), Dir.File("www")},
                 platform::TProcess::poCapture);
    int port = 0;
    vltest::WaitFor(
        [&] {
          Server.Wait(0);
          const std::string& out = Server.Output();
          const size_t nl = out.find('\n');
          if (nl != std::string::npos) port = std::atoi(out.substr(0, nl).c_str());
          return port > 0 || !Server.Running();
        },
        15000);
    return port;
  }
  vltest::TTempDir Dir;
  platform::TProcess Server;
};

const char* kHttpServer = R"(import functools, http.server, sys
h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), h)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// /endless answers without a length (the end of the connection ends the
// body), 64 KiB every 10 ms for 60 s, as a hostile server could.
const char* kHttpsServer = R"(import functools, http.server, ssl, sys, time
class H(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/endless":
            return super().do_GET()
        self.send_response(200)
        self.end_headers()
        try:
            for _ in range(6000):
                self.wfile.write(b"e" * 65536)
                time.sleep(0.01)
        except OSError:
            pass
h = functools.partial(H, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), h)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1] + "/../cert.pem", sys.argv[1] + "/../key.pem")
s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

TEST_F(Curl, PlainHttpIsRefusedEvenWhenTheServerAnswers) {
  const int port = startServer(kHttpServer);
  ASSERT_GT(port, 0) << Server.Output();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/file.bin";
  // The server is there: curl itself fetches it.
  const auto direct = platform::RunProcess("curl", {"-fsS", "-o", Dir.File("direct"), url}, 30000);
  ASSERT_EQ(direct.ExitCode, 0) << direct.Output;
  EXPECT_FALSE(CurlDownload(url, Dir.File("out"), 10));
  EXPECT_FALSE(fs::exists(Dir.File("out")));
  // https:// to a server that only speaks HTTP: the TLS handshake fails.
  EXPECT_FALSE(
      CurlDownload("https://127.0.0.1:" + std::to_string(port) + "/file.bin", Dir.File("out"), 10));
  EXPECT_FALSE(fs::exists(Dir.File("out")) && fs::file_size(Dir.File("out")) > 0);
}

TEST_F(Curl, HttpsDownloadAndHttpErrors) {
  const auto gen = platform::RunProcess(
      "openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       Dir.File("key.pem"), "-out", Dir.File("cert.pem")},
      30000);
  ASSERT_EQ(gen.ExitCode, 0) << gen.Output;
  const int port = startServer(kHttpsServer);
  ASSERT_GT(port, 0) << Server.Output();
  const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/";

  // Without trusting the test certificate curl refuses the server.
  EXPECT_FALSE(CurlDownload(base + "file.bin", Dir.File("out"), 10));

  platform::SetEnv("CURL_CA_BUNDLE", Dir.File("cert.pem"));
  EXPECT_TRUE(CurlDownload(base + "file.bin", Dir.File("out"), 10));
  EXPECT_EQ(vltest::ReadFile(Dir.File("out")), std::string(100000, 'q'));
  EXPECT_FALSE(CurlDownload(base + "missing.bin", Dir.File("out404"), 10)); // -f: HTTP 404
  vltest::WriteFile(Dir.File("www/empty.bin"), "");
  EXPECT_FALSE(CurlDownload(base + "empty.bin", Dir.File("outempty"), 10)); // no byte arrived

  // A size cap: an announced length above it is refused before anything is
  // written, an answer without a length is cut off soon after passing it.
  EXPECT_FALSE(CurlDownload(base + "file.bin", Dir.File("outcapped"), 10, 1000));
  EXPECT_FALSE(fs::exists(Dir.File("outcapped")) && fs::file_size(Dir.File("outcapped")) > 1000);
  EXPECT_TRUE(CurlDownload(base + "file.bin", Dir.File("outexact"), 10, 100000));
  // The window is kept alive on every poll while the answer runs.
  int idle = 0;
  EXPECT_FALSE(
      CurlDownload(base + "endless", Dir.File("outendless"), 30, 1000000, [&] { ++idle; }));
  // Cut off within a few polls of the 50 ms watch, not after 30 s of data.
  EXPECT_LT(fs::file_size(Dir.File("outendless")), 8u * 1000000);
  EXPECT_GE(idle, 1);
  platform::UnsetEnv("CURL_CA_BUNDLE");
}

} // namespace
