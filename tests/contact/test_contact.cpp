// The contact form's logic without a mail server: quoting, the message file,
// checks, settings, and the hand-over to curl (a stand-in curl on PATH).

#include "contact/contact.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The password holds a quote and a backslash, so tests that build the curl config from these
// settings also exercise escaping. SmtpCaFile stays unset, which is why the config has no cacert
// line unless a test sets it.
TContactSettings sampleSettings() {
  TContactSettings s;
  s.SmtpHost = "mail.example.test";
  s.SmtpUser = "sender@example.test";
  s.SmtpPassword = "pa\"ss\\word";
  s.SenderName = "Velmora Website";
  s.SenderAddress = "sender@example.test";
  s.ContactAddress = "sales@example.test";
  return s;
}

// The message mixes a lone LF, CR LF pairs, an empty line and leading spaces, so composing it
// shows both what is converted and what is kept as typed.
TEnquiry sampleEnquiry() {
  TEnquiry e;
  e.Name = "Ann Smith";
  e.Company = "Smith Ltd";
  e.Email = "ann@example.test";
  e.Phone = "+1 555 0100";
  e.Address = "1 Main St";
  e.Product = "Velmora Pro";
  e.Heard = "Recommended by friend";
  e.Message = "  Hello,\nplease call me.\r\n\r\nAnn\n";
  return e;
}

// Inputs and results are C++ literals, so read them one escape level down: the three characters
// a\b become six, namely the outer quotes, a, two backslashes and b. An empty value still gets its
// pair of quotes.
TEST(QuoteConfigValue, Table) {
  struct TCase {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      // A backslash before a quote: both escaped, the quote cannot end the string.
      {"end\\\"", "\"end\\\\\\\"\""},
      {"C:\\Users\\x\\ctus_body_00000.tmp", "\"C:\\\\Users\\\\x\\\\ctus_body_00000.tmp\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QuoteConfigValue(c.in), c.out) << c.in;
}

// Comparing the whole text fixes the header order, the labels and the blank lines at once. In the
// message the lone LF after "Hello," becomes CR LF, while the existing CR LF pairs are not
// doubled. The text's own last line break is followed by one more CR LF.
TEST(ContactMessage, ExactLinesInOrder) {
  EXPECT_EQ(ComposeContactMessage(sampleSettings(), sampleEnquiry()),
            "Subject: Velmora Contact Us Inquiry from Ann Smith\r\n"
            "From: Velmora Website <sender@example.test>\r\n"
            "To: sales@example.test\r\n"
            "Reply-To: Ann Smith <ann@example.test>\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "\r\n"
            "A visitor submitted the Contact Us form in Velmora:\r\n"
            "\r\n"
            "Name: Ann Smith\r\n"
            "Company name: Smith Ltd\r\n"
            "Email: ann@example.test\r\n"
            "Contact number: +1 555 0100\r\n"
            "Address: 1 Main St\r\n"
            "Which product interests you?: Velmora Pro\r\n"
            "How did you hear about us?: Recommended by friend\r\n"
            "\r\n"
            "Message:\r\n"
            "  Hello,\r\nplease call me.\r\n\r\nAnn\r\n\r\n");
}

// CR and LF each turn into one space, so "Eve\r\nBcc" comes out as "Eve  Bcc" with two spaces and
// stays inside its header line. The CR at the end of the email leaves nothing before the closing
// bracket.
TEST(ContactMessage, LineBreaksInNameOrEmailCannotAddHeaders) {
  TEnquiry e = sampleEnquiry();
  e.Name = "Eve\r\nBcc: victim@example.test";
  e.Email = "eve@example.test\nX-Injected: 1\r";
  e.Company = "Co\r\nCc: other@example.test";
  e.Product.clear(); // "(Select One)"
  e.Heard.clear();
  const std::string m = ComposeContactMessage(sampleSettings(), e);
  // The header ends at the first empty line. Adding 2 keeps the CR LF that closes the last header
  // line and drops the empty line itself, so an additional header line would show up in the
  // comparison below.
  const std::string header = m.substr(0, m.find("\r\n\r\n") + 2);
  EXPECT_EQ(header, "Subject: Velmora Contact Us Inquiry from Eve  Bcc: victim@example.test\r\n"
                    "From: Velmora Website <sender@example.test>\r\n"
                    "To: sales@example.test\r\n"
                    "Reply-To: Eve  Bcc: victim@example.test <eve@example.test X-Injected: 1>\r\n"
                    "Content-Type: text/plain; charset=UTF-8\r\n");
  // Single-line fields in the body are flattened the same way, so a company name cannot fake
  // another labelled line.
  EXPECT_NE(m.find("\r\nCompany name: Co  Cc: other@example.test\r\n"), std::string::npos);
  // An unanswered question keeps its label with nothing after the space, so the body has the same
  // lines for every enquiry.
  EXPECT_NE(m.find("\r\nWhich product interests you?: \r\nHow did you hear about us?: \r\n"),
            std::string::npos);
  // Every line break in the file is CR LF.
  for (size_t i = 0; i < m.size(); ++i) {
    // Both directions are checked: an LF needs a CR before it and a CR needs an LF after it. The
    // index tests keep the first and last characters from reading outside the string.
    const bool lf = m[i] == '\n', cr = m[i] == '\r';
    ASSERT_TRUE(!lf || (i > 0 && m[i - 1] == '\r')) << i;
    ASSERT_TRUE(!cr || (i + 1 < m.size() && m[i + 1] == '\n')) << i;
  }
}

// An email of spaces counts as none, and then the whole header is left out instead of being
// written with an empty address.
TEST(ContactMessage, NoReplyToWithoutEmail) {
  TEnquiry e = sampleEnquiry();
  e.Email = "   ";
  EXPECT_EQ(ComposeContactMessage(sampleSettings(), e).find("Reply-To:"), std::string::npos);
}

// The settings name no port, yet the url carries 587. User and password are joined with a colon
// first and then quoted as one value, so the password's quote and backslash are escaped there.
TEST(CurlConfig, OptionsAndQuoting) {
  TContactSettings s = sampleSettings();
  EXPECT_EQ(CurlMailConfig(s, "C:\\Temp\\a\"b.tmp"),
            "url = \"smtp://mail.example.test:587\"\n"
            "mail-from = \"sender@example.test\"\n"
            "mail-rcpt = \"sales@example.test\"\n"
            "upload-file = \"C:\\\\Temp\\\\a\\\"b.tmp\"\n"
            "connect-timeout = 5\n"
            "max-time = 60\n"
            "ssl-reqd\n"
            "user = \"sender@example.test:pa\\\"ss\\\\word\"\n"
            "silent\n"
            "show-error\n");
  // The neighbouring lines are part of the search text, so this also pins where cacert goes: after
  // ssl-reqd and before user.
  s.SmtpCaFile = "ca.pem";
  EXPECT_NE(CurlMailConfig(s, "m").find("\nssl-reqd\ncacert = \"ca.pem\"\nuser = "),
            std::string::npos);
}

// Each row breaks at most one field, so a row's expected text does not depend on which check runs
// first. Blanks, tabs and line breaks alone count as empty.
TEST(ContactValidation, MessagesAndFields) {
  struct TCase {
    std::string name, email, message, text;
    TEnquiryField field;
  } cases[] = {
      {"", "a@b", "hi", "Please enter your name.", efName},
      {" \t ", "a@b", "hi", "Please enter your name.", efName},
      {"Ann", "", "hi", "Please enter a valid email address.", efEmail},
      {"Ann", "ann.example.test", "hi", "Please enter a valid email address.", efEmail},
      {"Ann", "  ", "hi", "Please enter a valid email address.", efEmail},
      {"Ann", "@", "hi", "", efNone}, // anything with an @ passes
      {"Ann", "a@b", " \r\n\n\t ", "Please enter a message.", efMessage},
      {"Ann", "a@b", "\n  hi", "", efNone},
  };
  for (const auto& c : cases) {
    TEnquiry e;
    e.Name = c.name;
    e.Email = c.email;
    e.Message = c.message;
    // Starts as a real field, so the rows that expect efNone show that a valid enquiry resets it.
    TEnquiryField field = efMessage;
    EXPECT_EQ(ValidateEnquiry(e, field), c.text) << c.name << "|" << c.email << "|" << c.message;
    EXPECT_EQ(field, c.field) << c.name << "|" << c.email << "|" << c.message;
  }
}

TEST(ContactSettings, ReadFromIniAndMissingNamed) {
  vltest::TTempDir dir;
  const std::string path = dir.File("contact.ini");
  // The doubled backslash puts a literal \n into the file, which loading turns into a real line
  // break. Blanks around "=" and around product names are dropped, and so are the empty entries
  // after the last name.
  vltest::WriteFile(path, "; installation settings\r\n[Contact]\r\nSmtpHost = mail.example.test\r\n"
                          "SmtpUser=u\r\nSenderAddress=s@example.test\r\n"
                          "ContactPhones=+1 555 0100\\n+1 555 0101\r\n"
                          "ContactPostalAddress=1 Main St\\nSpringfield\r\n"
                          "ProductNames=Velmora | Velmora Pro||\r\n");
  TContactSettings s = LoadContactSettings(path);
  EXPECT_EQ(s.SmtpHost, "mail.example.test");
  EXPECT_EQ(s.ContactPhones, "+1 555 0100\n+1 555 0101");
  EXPECT_EQ(s.ContactPostalAddress, "1 Main St\nSpringfield");
  EXPECT_EQ(s.ProductNames, (std::vector<std::string>{"Velmora", "Velmora Pro"}));
  // SmtpPassword and ContactAddress are named because the file leaves them out. SenderName is
  // absent as well but is not reported, so sending does not depend on it.
  EXPECT_EQ(MissingSmtpSettings(s), "Sending is not set up on this computer: the [Contact] "
                                    "section of contact.ini beside the program lacks "
                                    "SmtpPassword, ContactAddress.");
  EXPECT_EQ(MissingSmtpSettings(sampleSettings()), "");
  // A file that does not exist is no error in itself: loading returns settings whose gaps are then
  // reported by name.
  const TContactSettings none = LoadContactSettings(dir.File("absent.ini"));
  EXPECT_NE(MissingSmtpSettings(none).find("SmtpHost, SmtpUser"), std::string::npos);
  // The file is looked for beside the executable, not in the current folder.
  EXPECT_EQ(fs::path(ContactSettingsPath()).filename(), "contact.ini");
  EXPECT_EQ(fs::path(ContactSettingsPath()).parent_path(),
            fs::path(platform::ExecutablePath()).parent_path());
}

// Numbers start at 00000 and have five digits. With 00000 and 00001 present the answer is 00002,
// and an empty file occupies its number too.
TEST(ContactMessageFile, FirstFreeNumber) {
  vltest::TTempDir dir;
  EXPECT_EQ(ChooseMessageFile(dir.Path()), dir.File("ctus_body_00000.tmp"));
  vltest::WriteFile(dir.File("ctus_body_00000.tmp"), "");
  vltest::WriteFile(dir.File("ctus_body_00001.tmp"), "");
  EXPECT_EQ(ChooseMessageFile(dir.Path()), dir.File("ctus_body_00002.tmp"));
}

// PATH and the temporary folder pointed at fresh folders for the test's lifetime.
class SendWithStandIn : public ::testing::Test {
protected:
  // PATH is replaced, not extended, so a search through it finds just what a test puts into Bin.
  // The old values must be read before they are overwritten.
  void SetUp() override {
    OldPath = platform::GetEnv("PATH");
    OldTmp = platform::GetEnv(TempVar);
    platform::SetEnv("PATH", Bin.Path());
    platform::SetEnv(TempVar, Tmp.Path());
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit these
  // folders. An empty old value is treated as a variable that was not set.
  void TearDown() override {
    platform::SetEnv("PATH", OldPath);
    if (OldTmp.empty())
      platform::UnsetEnv(TempVar);
    else
      platform::SetEnv(TempVar, OldTmp);
  }
  // Where the system's temporary folder comes from first.
#ifdef _WIN32
  static constexpr const char* TempVar = "TMP";
#else
  static constexpr const char* TempVar = "TMPDIR";
#endif
  bool tmpIsEmpty() const {
    return fs::is_empty(Tmp.Path());
  }

  vltest::TTempDir Bin, Tmp, Seen;
  std::string OldPath, OldTmp;
};

// Bin stays empty here. The message file must be cleaned up even when curl never starts.
TEST_F(SendWithStandIn, CurlMissing) {
  std::string error;
  EXPECT_FALSE(SendContactMail(sampleSettings(), sampleEnquiry(), error));
  const std::string prefix = "Could not run the mail sender (curl): ";
  ASSERT_EQ(error.substr(0, prefix.size()), prefix) << error;
  EXPECT_GT(error.size(), prefix.size()); // followed by the system's own text
  EXPECT_TRUE(tmpIsEmpty());
}

TEST_F(SendWithStandIn, ConfigThroughStandardInputAndRejection) {
  // The stand-in keeps its arguments, its standard input and the message file
  // it was told to upload, then fails as curl does on a refused login.
  vltest::InstallChild(Bin.File("curl") + vltest::ExeSuffix,
                       {"args", Seen.File("args"), "stdin", Seen.File("config"), "upload",
                        Seen.File("config"), Seen.File("message"), "sleep", "300", "err",
                        " curl: (67) Login denied \\n", "exit", "67"});
  int idles = 0;
  std::string error;
  EXPECT_FALSE(SendContactMail(sampleSettings(), sampleEnquiry(), error, [&] { ++idles; }));
  EXPECT_EQ(error, "The mail server rejected the message (curl exit code 67). curl: (67) Login "
                   "denied");
  // "-K -" makes curl read its config from standard input, which keeps the password off the
  // command line.
  EXPECT_EQ(vltest::ReadFile(Seen.File("args")), "-K\n-\n");
  // Tmp is fresh, so the first free number is 00000 and the path can be predicted.
  const std::string messagePath = Tmp.File("ctus_body_00000.tmp");
  EXPECT_EQ(vltest::ReadFile(Seen.File("config")), CurlMailConfig(sampleSettings(), messagePath));
  EXPECT_EQ(vltest::ReadFile(Seen.File("message")),
            ComposeContactMessage(sampleSettings(), sampleEnquiry()));
  EXPECT_GE(idles, 2);       // about every 50 ms during the 300 ms run
  EXPECT_TRUE(tmpIsEmpty()); // the message file is gone
}

TEST_F(SendWithStandIn, SuccessDeletesTheMessageFileToo) {
  vltest::InstallChild(Bin.File("curl") + vltest::ExeSuffix, {"stdin", Seen.File("config")});
  std::string error = "stale";
  EXPECT_TRUE(SendContactMail(sampleSettings(), sampleEnquiry(), error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(tmpIsEmpty());
}

} // namespace
