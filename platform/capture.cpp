// Helpers on top of TProcess, the same on every system: run a program to its
// end and keep what it printed, take its printed answer (the firewall query) or
// feed it its input (the mail sender).

#include "common/text.h"
#include "platform/platform.h"

#include <exception>

namespace platform {

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          int timeoutMs) {
  TProcess p;
  p.Start(program, args, TProcess::poCapture);
  TProcessResult r;
  if (!p.Wait(timeoutMs)) {
    r.TimedOut = true;
    p.Kill();
    p.Wait(-1);
  }
  r.ExitCode = p.ExitCode();
  r.Output = p.Output();
  return r;
}

bool RunAndCapture(const std::string& program, const std::vector<std::string>& args,
                   std::string& output, int timeoutMs) {
  output.clear();
  try {
    TProcess p;
    p.Start(program, args, TProcess::poCaptureStdout);
    const bool ended = p.Wait(timeoutMs);
    if (!ended) {
      p.Kill();
      p.Wait(-1);
    }
    output = Trim(p.Output());
    return ended && p.ExitCode() == 0;
  } catch (const std::exception&) {
    output.clear();
    return false;
  }
}

TProcessResult RunWithInput(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, const std::function<void()>& idle,
                            int timeoutMs) {
  TProcess p;
  p.Start(program, args, TProcess::poCapture, input);
  TProcessResult r;
  const int64_t end = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  // Wait collects output meanwhile; between the waits the caller's window
  // gets its turn.
  while (!p.Wait(50)) {
    if (idle) idle();
    if (timeoutMs >= 0 && MonotonicMs() >= end) {
      r.TimedOut = true;
      p.Kill();
      p.Wait(-1);
      break;
    }
  }
  r.ExitCode = p.ExitCode();
  r.Output = p.Output();
  return r;
}

} // namespace platform
