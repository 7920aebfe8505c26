#pragma once
// The contact form's logic: checking an enquiry, composing the mail and
// handing it to curl, which delivers it over SMTP with the sending account.
// The account and the maker's details are settings of the installation
// (contact.ini beside the program), never built into the program.

#include <functional>
#include <string>
#include <vector>

struct TContactSettings {
  std::string SmtpHost; // the mail server; the program talks to port 587
  std::string SmtpUser; // the sending account
  std::string SmtpPassword;
  std::string SenderName; // display name and address of the sending account
  std::string SenderAddress;
  std::string ContactAddress;       // the maker's address: recipient, "Email Us"
  std::string ContactPhones;        // one number per line
  std::string ContactPostalAddress; // several lines
  std::vector<std::string> ProductNames;
  // Optional: the certificate authorities curl checks the server against,
  // instead of the system's (a private CA of a company mail server).
  std::string SmtpCaFile;
};

// The enquiry as typed. Product and Heard are empty when "(Select One)" is
// chosen; Message is kept exactly as typed.
struct TEnquiry {
  std::string Name, Company, Email, Phone, Address, Product, Heard, Message;
};

// The settings file: contact.ini in the program's folder.
std::string ContactSettingsPath();
// Reads section [Contact] of the file, keys named as the fields above. The
// INI format holds one line per value, so the two characters \n stand for a
// line break in ContactPhones and ContactPostalAddress, and ProductNames are
// separated by '|'. A missing file gives empty settings.
TContactSettings LoadContactSettings(const std::string& path);
// Empty when everything that sending needs is set; otherwise a text for the
// user that names what is missing (the form then does not offer Submit).
std::string MissingSmtpSettings(const TContactSettings& settings);

enum TEnquiryField { efNone, efName, efEmail, efMessage };
// Empty when the enquiry may be sent; otherwise the message for the user,
// with field set to the field that needs attention.
std::string ValidateEnquiry(const TEnquiry& enquiry, TEnquiryField& field);

// Quoting of curl's configuration syntax: backslashes doubled, double quotes
// escaped, the whole between double quotes, so no value ends its string early.
std::string QuoteConfigValue(const std::string& value);

// The mail as curl uploads it: header, empty line, body, each line ending in
// CR LF. Line breaks inside single-line fields become blanks, so the name or
// the e-mail can never start a header line of its own.
std::string ComposeContactMessage(const TContactSettings& settings, const TEnquiry& enquiry);
// curl's configuration for sending the message file at messagePath.
std::string CurlMailConfig(const TContactSettings& settings, const std::string& messagePath);
// A file name ctus_body_NNNNN.tmp in folder that does not exist yet.
std::string ChooseMessageFile(const std::string& folder);

// Sends the enquiry. The password reaches curl through its standard input,
// never through a file or its command line; the message file is deleted in
// every case. idle (may be empty) is called about every 50 ms meanwhile.
// False with error set when it failed.
bool SendContactMail(const TContactSettings& settings, const TEnquiry& enquiry, std::string& error,
                     const std::function<void()>& idle = {});

// Bounds of a submission: curl gives up connecting after the first, and on
// the whole attempt after the second.
constexpr int ContactConnectTimeoutS = 5;
constexpr int ContactMaxTimeS = 60;
