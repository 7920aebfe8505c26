// Helpers on top of TProcess for the callers that want a program's printed
// answer (the firewall query) or feed it its input (the mail sender).

#include "platform/platform.h"

#include <exception>
#include <stdexcept>

namespace platform {

namespace {

bool isBlankOrControl(unsigned char c) {
  return c <= 0x20 || c == 0x7F;
}

std::string trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isBlankOrControl((unsigned char)s[b]))
    ++b;
  while (e > b && isBlankOrControl((unsigned char)s[e - 1]))
    --e;
  return s.substr(b, e - b);
}

} // namespace

bool RunAndCapture(const std::string& program, const std::vector<std::string>& args,
                   std::string& output, int timeoutMs) {
  output.clear();
  try {
    TProcess p;
    p.Start(program, args, TProcess::poCapture);
    if (!p.Wait(timeoutMs)) {
      p.Kill();
      p.Wait(-1);
      output = trimmed(p.Output());
      return false;
    }
    output = trimmed(p.Output());
    return p.ExitCode() == 0;
  } catch (const std::exception&) {
    output.clear();
    return false;
  }
}

TProcessResult RunWithInput(const std::string& program, const std::vector<std::string>&,
                            const std::string&, const std::function<void()>&, int) {
  // INTERIM until TProcess takes standard input.
  throw std::runtime_error("Cannot start " + program + ": standard input not supported yet");
}

} // namespace platform
