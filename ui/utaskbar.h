#pragma once
// The program's progress and unread count where the desktop's taskbar or
// dock shows them: Windows' taskbar button (ITaskbarList3), and on free
// desktops the launcher entry signal (com.canonical.Unity.LauncherEntry on
// the session bus) that docks and panels read. Sent only when a value
// changes.

#include <QString>

class QWidget;

class TTaskbar {
public:
  // window: the main window, whose taskbar button shows the progress.
  explicit TTaskbar(QWidget* window);

  // percent 0-100, or -1 for none; count 0 for none.
  void Show(int percent, int count);

  // What was sent last, for tests.
  int Percent() const { return FPercent; }
  int Count() const { return FCount; }
  // The launcher entry's name: the program's desktop file.
  static const QString AppUri;

private:
  QWidget* Window;
  int FPercent = -1;
  int FCount = 0;
  bool Sent = false;
};
