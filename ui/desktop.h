#pragma once
// The desktop program's start, shared by velmora and by the probe build
// (ui/probe/) that takes the documentation's screenshots and reports for the
// benchmarks: the shipped program runs it without hooks.

#include <functional>

class QApplication;
class TMainForm;

struct TDesktopHooks {
  // Once the main window is shown, before the event loop runs.
  std::function<void(QApplication&, TMainForm&)> Shown;
  // A later start asked this copy to come to the front, and it did.
  std::function<void()> BroughtToFront;
};

// The command line, the one copy per settings file, the main window and its
// event loop; returns the program's exit code.
int RunDesktop(int argc, char** argv, const TDesktopHooks& hooks = {});
