/*
 * Turns a filled-in contact form into an email and hands it to the curl program for delivery.
 * Settings come from an ini file beside the executable, and two checks return a sentence for the
 * user, or an empty string when nothing is wrong. Sending writes the composed message to a
 * temporary file, feeds curl its options through standard input and removes the file afterwards.
 * The send itself calls neither check, so a caller runs them first.
 */
#include "contact/contact.h"

#include "common/text.h"
#include "platform/platform.h"
#include "storage/ini.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

namespace {

const std::string curlProgram = platform::ProgramFileName("curl");

// Header lines and the one-line body fields: no CR or LF may survive.
std::string oneLine(const std::string& s) {
  // Each CR or LF becomes one space, so the length stays the same. A line break left in a name
  // would end its header line and start another.
  std::string r = s;
  for (char& c : r)
    if (c == '\r' || c == '\n') c = ' ';
  return r;
}

// The message keeps its line breaks, but SMTP wants them as CR LF.
std::string crlfLines(const std::string& s) {
  std::string r;
  r.reserve(s.size() + s.size() / 16);
  for (size_t i = 0; i < s.size(); ++i) {
    // A CR LF pair is taken as one break by stepping over its LF, so it is not doubled. A lone CR
    // or a lone LF also becomes CR LF.
    if (s[i] == '\r') {
      r += "\r\n";
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      r += "\r\n";
    } else {
      r += s[i];
    }
  }
  return r;
}

// An ini value sits on one line, so a backslash followed by "n" stands for a line break there. A
// backslash before any other character stays as it is.
std::string unescapeLines(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      r += '\n';
      ++i;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Accepts both kinds of separator and leaves the last one out, so callers add their own. A bare
// file name gives ".", the current folder.
std::string folderOf(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// Deletes the message file however the send ends.
struct TRemoveOnExit {
  // Empty until a name has been chosen; if choosing fails there is nothing to delete.
  std::string Path;
  ~TRemoveOnExit() {
    if (!Path.empty()) platform::RemoveFile(Path);
  }
};

} // namespace

std::string ContactSettingsPath() {
  return folderOf(platform::ExecutablePath()) + platform::PathSeparator() + "contact.ini";
}

TContactSettings LoadContactSettings(const std::string& path) {
  TIniFile ini;
  ini.LoadFromFile(path);
  auto get = [&](const char* key) { return ini.ReadString("Contact", key); };
  TContactSettings s;
  s.SmtpHost = get("SmtpHost");
  s.SmtpUser = get("SmtpUser");
  s.SmtpPassword = get("SmtpPassword");
  s.SenderName = get("SenderName");
  s.SenderAddress = get("SenderAddress");
  s.ContactAddress = get("ContactAddress");
  s.ContactPhones = unescapeLines(get("ContactPhones"));
  s.ContactPostalAddress = unescapeLines(get("ContactPostalAddress"));
  s.SmtpCaFile = get("SmtpCaFile");
  const std::string products = get("ProductNames");
  size_t start = 0;
  // The bound is <= because a list ending in "|" leaves start equal to the size, where substr
  // still gives an empty item. Empty items are dropped: "A| |B|" gives "A" and "B".
  while (start <= products.size()) {
    const size_t bar = products.find('|', start);
    const std::string item =
        Trim(products.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (!item.empty()) s.ProductNames.push_back(item);
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return s;
}

// Names every missing setting in one sentence, and a value of blanks alone counts as missing.
// SenderName and SmtpCaFile are not demanded.
std::string MissingSmtpSettings(const TContactSettings& s) {
  std::string missing;
  auto need = [&](const std::string& value, const char* key) {
    if (!Trim(value).empty()) return;
    if (!missing.empty()) missing += ", ";
    missing += key;
  };
  need(s.SmtpHost, "SmtpHost");
  need(s.SmtpUser, "SmtpUser");
  need(s.SmtpPassword, "SmtpPassword");
  need(s.SenderAddress, "SenderAddress");
  need(s.ContactAddress, "ContactAddress");
  if (missing.empty()) return {};
  return "Sending is not set up on this computer: the [Contact] section of contact.ini beside "
         "the program lacks " +
         missing + ".";
}

// Checks name, email and message in that order and stops at the first failure, with field telling
// which one it was. The email only has to contain an "@".
std::string ValidateEnquiry(const TEnquiry& e, TEnquiryField& field) {
  field = efNone;
  if (Trim(e.Name).empty()) {
    field = efName;
    return "Please enter your name.";
  }
  const std::string email = Trim(e.Email);
  if (email.empty() || email.find('@') == std::string::npos) {
    field = efEmail;
    return "Please enter a valid email address.";
  }
  if (Trim(e.Message).empty()) {
    field = efMessage;
    return "Please enter a message.";
  }
  return {};
}

// Inside double quotes curl's config format treats the backslash as an escape, so backslashes and
// quotes are doubled up with one. Without this a Windows path such as C:\temp would be read with a
// tab in it.
std::string QuoteConfigValue(const std::string& value) {
  std::string r = "\"";
  for (char c : value) {
    if (c == '\\')
      r += "\\\\";
    else if (c == '"')
      r += "\\\"";
    else
      r += c;
  }
  r += '"';
  return r;
}

// Builds headers and body in one string, each line ended by CR LF. Form fields and settings pass
// through oneLine, except the message, which may span lines.
std::string ComposeContactMessage(const TContactSettings& s, const TEnquiry& e) {
  const std::string name = oneLine(Trim(e.Name));
  const std::string email = oneLine(Trim(e.Email));
  std::string m;
  auto line = [&](const std::string& text) {
    m += text;
    m += "\r\n";
  };
  line("Subject: Velmora Contact Us Inquiry from " + name);
  line("From: " + oneLine(s.SenderName) + " <" + oneLine(s.SenderAddress) + ">");
  line("To: " + oneLine(s.ContactAddress));
  if (!email.empty()) line("Reply-To: " + name + " <" + email + ">");
  line("Content-Type: text/plain; charset=UTF-8");
  // The empty line ends the headers; a header added below it would show up as body text.
  line("");
  line("A visitor submitted the Contact Us form in Velmora:");
  line("");
  line("Name: " + name);
  line("Company name: " + oneLine(Trim(e.Company)));
  line("Email: " + email);
  line("Contact number: " + oneLine(Trim(e.Phone)));
  line("Address: " + oneLine(Trim(e.Address)));
  line("Which product interests you?: " + oneLine(e.Product));
  line("How did you hear about us?: " + oneLine(e.Heard));
  line("");
  line("Message:");
  line(crlfLines(e.Message));
  return m;
}

// Writes one curl option per line, for curl to read from its standard input. The password
// therefore never appears among the program's arguments.
std::string CurlMailConfig(const TContactSettings& s, const std::string& messagePath) {
  std::string c;
  c += "url = " + QuoteConfigValue("smtp://" + s.SmtpHost + ":587") + "\n";
  c += "mail-from = " + QuoteConfigValue(s.SenderAddress) + "\n";
  c += "mail-rcpt = " + QuoteConfigValue(s.ContactAddress) + "\n";
  c += "upload-file = " + QuoteConfigValue(messagePath) + "\n";
  c += "connect-timeout = " + std::to_string(ContactConnectTimeoutS) + "\n";
  // Without an overall limit a server that stalls after connecting would
  // keep the form waiting for ever.
  c += "max-time = " + std::to_string(ContactMaxTimeS) + "\n";
  // Port 587 begins unencrypted and switches to TLS. With this option curl gives up if the switch
  // fails, rather than logging in without encryption.
  c += "ssl-reqd\n";
  if (!s.SmtpCaFile.empty()) c += "cacert = " + QuoteConfigValue(s.SmtpCaFile) + "\n";
  c += "user = " + QuoteConfigValue(s.SmtpUser + ":" + s.SmtpPassword) + "\n";
  c += "silent\n";
  // "silent" hides error messages along with the progress meter; this brings the errors back.
  c += "show-error\n";
  return c;
}

// Tries ctus_body_00000.tmp first and counts up past names already taken. It only finds a name;
// the caller creates the file.
std::string ChooseMessageFile(const std::string& folder) {
  for (int n = 0; n < 100000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "ctus_body_%05d.tmp", n);
    const std::string path = folder + platform::PathSeparator() + name;
    if (!platform::FileExists(path)) return path;
  }
  throw std::runtime_error("No free name for the message file in " + folder);
}

bool SendContactMail(const TContactSettings& settings, const TEnquiry& enquiry, std::string& error,
                     const std::function<void()>& idle) {
  error.clear();
  // Declared outside the try block, so the file stays in place until curl has ended and goes on
  // success, failure and exception alike.
  TRemoveOnExit cleanup;
  try {
    // The path is stored before the write, so a write that fails partway is cleaned up as well.
    cleanup.Path = ChooseMessageFile(platform::TempDir());
    platform::WriteFileAtomic(cleanup.Path, ComposeContactMessage(settings, enquiry));
    // curl's own limit ends the attempt first; this one only catches a curl
    // that hangs regardless.
    const platform::TProcessResult r =
        platform::RunWithInput(curlProgram, {"-K", "-"}, CurlMailConfig(settings, cleanup.Path),
                               idle, (ContactMaxTimeS + 15) * 1000);
    if (r.ExitCode != 0) {
      error = "The mail server rejected the message (curl exit code " + std::to_string(r.ExitCode) +
              "). " + Trim(r.Output);
      if (r.TimedOut) error += " The mail sender did not finish in time.";
      return false;
    }
    return true;
  } catch (const std::exception& ex) {
    // Failures to find a file name or write the message arrive here too, not only those of
    // starting curl, and carry the same opening words.
    error = std::string("Could not run the mail sender (curl): ") + ex.what();
    return false;
  }
}
