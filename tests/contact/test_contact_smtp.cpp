// A real send: curl delivers the enquiry to a local SMTP server (STARTTLS,
// one account) inside this test's private network namespace.

#include "contact/contact.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Returns void because ASSERT_EQ can only be used in such a function. On failure openssl's own
// output is shown.
void run(const std::vector<std::string>& args) {
  const platform::TProcessResult r = platform::RunProcess("openssl", args, 60000);
  ASSERT_EQ(r.ExitCode, 0) << r.Output;
}

// SetUp runs for each test, so each has its own CA, server process and mail folder. The servers
// share one fixed port, so one must be gone before the next starts.
class SmtpSend : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::string(VL_SMTP_PYTHON).empty())
      GTEST_SKIP() << "no python3 with aiosmtpd (scripts/setup.sh installs python3-aiosmtpd)";
    if (!vltest::InPrivateNetns()) GTEST_SKIP() << "needs the private network namespace (vlns)";
#ifdef _WIN32
    // The mail server and its certificates come from Linux's python3 and
    // openssl, and Wine has no curl.exe; the Windows build's talk to curl is
    // checked with the stand-in (test_contact).
    GTEST_SKIP() << "needs the system's curl.exe, python3 and openssl";
#endif
    // A test CA and a server certificate for 127.0.0.1 signed by it.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // With -x509 openssl writes a self-signed certificate instead of a signing request. The shared
    // options include -nodes, as nobody is there to type a passphrase for the key.
    std::vector<std::string> ca = {"req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(), {"-keyout", Dir.File("ca.key"), "-out", Dir.File("ca.pem"), "-days", "2",
                         "-subj", "/CN=Velmora Test CA"});
    run(ca);
    std::vector<std::string> req = {"req"};
    req.insert(req.end(), ec.begin(), ec.end());
    req.insert(req.end(), {"-keyout", Dir.File("srv.key"), "-out", Dir.File("srv.csr"), "-subj",
                           "/CN=127.0.0.1"});
    run(req);
    // curl connects to an IP address, so the certificate needs an IP entry for it; a DNS entry
    // would not match.
    vltest::WriteFile(Dir.File("ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    // Needs the CA's key and certificate and the server's request, so it has to come after both
    // earlier runs.
    run({"x509", "-req", "-in", Dir.File("srv.csr"), "-CA", Dir.File("ca.pem"), "-CAkey",
         Dir.File("ca.key"), "-CAcreateserial", "-out", Dir.File("srv.pem"), "-days", "2",
         "-extfile", Dir.File("ext.cnf")});

    // The port must be 587, the one the curl config's url names. The password has a space and
    // quotes, so login works only if the quoting survives curl's own parsing.
    Server.Start(VL_SMTP_PYTHON,
                 {VL_SMTP_SERVER_SCRIPT, "127.0.0.1", "587", Dir.File("srv.pem"),
                  Dir.File("srv.key"), "sender@example.test", "s3cret \"pw\"", Dir.File("mail"),
                  Dir.File("ready")},
                 platform::TProcess::poCapture);
    // Also ends when the server has exited, so a failed start does not use up the full 20 seconds.
    ASSERT_TRUE(vltest::WaitFor(
        [&] {
          Server.Wait(0);
          return platform::FileExists(Dir.File("ready")) || !Server.Running();
        },
        20000));
    // The wait above succeeds for a dead server too, so the ready file is checked again.
    ASSERT_TRUE(platform::FileExists(Dir.File("ready")))
        << "the SMTP server did not start: " << Server.Output();

    // The message file gets a folder of its own, which lets the tests check for leftovers while
    // keys and mails lie elsewhere in Dir.
    OldTmp = platform::GetEnv("TMPDIR");
    fs::create_directories(Dir.File("tmp"));
    platform::SetEnv("TMPDIR", Dir.File("tmp"));

    // User and password must equal the account handed to the server above.
    Settings.SmtpHost = "127.0.0.1";
    Settings.SmtpUser = "sender@example.test";
    Settings.SmtpPassword = "s3cret \"pw\"";
    Settings.SenderName = "Velmora Website";
    Settings.SenderAddress = "sender@example.test";
    Settings.ContactAddress = "sales@example.test";
    // Makes curl accept the certificate signed by the test CA.
    Settings.SmtpCaFile = Dir.File("ca.pem");
  }
  void TearDown() override {
    if (OldTmp.empty())
      platform::UnsetEnv("TMPDIR");
    else
      platform::SetEnv("TMPDIR", OldTmp);
  }

  // Declared before Server and so destroyed after it: the server is stopped before its folder goes
  // away.
  vltest::TTempDir Dir;
  platform::TProcess Server; // killed and reaped when the test ends
  TContactSettings Settings;
  std::string OldTmp;
};

TEST_F(SmtpSend, MailArrivesExactly) {
  TEnquiry e;
  e.Name = "Ann\r\nBcc: victim@example.test";
  e.Email = "ann@example.test";
  e.Company = "Smith Ltd";
  e.Product = "Velmora Pro";
  // In SMTP a line with a single dot ends the mail, so leading dots are doubled in transit and
  // restored by the receiver. The umlaut checks that UTF-8 bytes pass unchanged.
  e.Message = "Hello,\n.\n..two dots\nÄpfel und Birnen\n";
  std::string error;
  ASSERT_TRUE(SendContactMail(Settings, e, error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(vltest::ReadFile(Dir.File("mail.1")), ComposeContactMessage(Settings, e));
  // One sender and one recipient: the Bcc text in the name added nobody.
  EXPECT_EQ(vltest::ReadFile(Dir.File("mail.1.envelope")),
            "sender@example.test\nsales@example.test\n");
  EXPECT_TRUE(fs::is_empty(Dir.File("tmp"))); // the message file is gone
}

TEST_F(SmtpSend, RefusedLoginGivesCurlsCodeAndText) {
  Settings.SmtpPassword = "wrong";
  TEnquiry e;
  e.Name = "Ann";
  e.Email = "ann@example.test";
  e.Message = "Hi";
  std::string error;
  EXPECT_FALSE(SendContactMail(Settings, e, error));
  const std::string prefix = "The mail server rejected the message (curl exit code 67). ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error;
  // Only the start of curl's message is checked, leaving its wording free.
  EXPECT_NE(error.find("curl: (67)"), std::string::npos) << error;
  EXPECT_FALSE(platform::FileExists(Dir.File("mail.1")));
  EXPECT_TRUE(fs::is_empty(Dir.File("tmp")));
}

// Exit code 60 is curl's failure to verify the server's certificate. That happens before login, so
// no mail is stored.
TEST_F(SmtpSend, UntrustedServerCertificateIsRefused) {
  Settings.SmtpCaFile.clear(); // the system's CAs do not know the test CA
  TEnquiry e;
  e.Name = "Ann";
  e.Email = "ann@example.test";
  e.Message = "Hi";
  std::string error;
  EXPECT_FALSE(SendContactMail(Settings, e, error));
  EXPECT_NE(error.find("(curl exit code 60)"), std::string::npos) << error;
  EXPECT_FALSE(platform::FileExists(Dir.File("mail.1")));
}

} // namespace
