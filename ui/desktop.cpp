// The desktop program's start: everything velmora's main does. Everything
// lives in the main window; this only sets the application up and runs it.

#include "ui/desktop.h"

#include "archive/folderzip.h"
#include "cli/cmdline.h"
#include "core/vlcore.h"
#include "platform/localsocket.h"
#include "platform/lockfile.h"
#include "platform/platform.h"
#include "relay/vlwan.h"
#include "storage/vlsettings.h"
#include "ui/uicon.h"
#include "ui/umain.h"
#include "ui/update/uupdatedlg.h"
#include "ui/uprompts.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Given by the build (the project's version).
#ifndef VL_VERSION
#define VL_VERSION "unknown"
#endif

namespace {

const std::vector<TOptionSpec> kOptions = {
    {"--config", "PATH", "settings file (default: the per-user Velmora/velmora.ini)"},
    {"--minimized", "", "start in the tray (or minimized where there is none), as at login"},
    // The toolkit's own options (session restore starts the program with
    // -session); the toolkit reads them.
    {"-platform", "NAME", ""},
    {"-platformpluginpath", "PATH", ""},
    {"-platformtheme", "NAME", ""},
    {"-plugin", "NAME", ""},
    {"-qwindowgeometry", "GEOMETRY", ""},
    {"-qwindowicon", "ICON", ""},
    {"-qwindowtitle", "TITLE", ""},
    {"-geometry", "GEOMETRY", ""},
    {"-display", "DISPLAY", ""},
    {"-session", "ID", ""},
    {"-style", "STYLE", ""},
    {"-stylesheet", "FILE", ""},
    {"-name", "NAME", ""},
    {"-title", "TITLE", ""},
    {"-reverse", "", ""},
    {"-widgetcount", "", ""},
    {"-nograb", "", ""},
    {"-dograb", "", ""},
    {"-sync", "", ""},
};

// The name of the local socket on which the copy that holds a settings file
// listens, the same for every copy that means the same file. It lives in this
// user's private folder: a name in the shared temporary folder could be taken
// by someone else first. Empty when there is no such folder (the reason is in
// error).
std::string instanceServerName(const std::string& settingsFile, std::string& error) {
  const QFileInfo info(QString::fromStdString(settingsFile));
  QString dir = info.absoluteDir().canonicalPath();
  if (dir.isEmpty()) dir = info.absolutePath();
  const QByteArray hash =
      QCryptographicHash::hash((dir + "/" + info.fileName()).toUtf8(), QCryptographicHash::Sha256)
          .toHex();
  try {
    return platform::LocalServerName("velmora-" + hash.left(32).toStdString());
  } catch (const std::exception& e) {
    error = e.what();
    return {};
  }
}

// What the launcher gave this start to pass the focus on (Wayland's
// activation token), so that the running copy may take it; "show" alone
// otherwise.
std::string showRequest() {
  std::string token = platform::GetEnv("XDG_ACTIVATION_TOKEN");
  if (token.size() > 512) token.clear();
  for (char c : token)
    if (c <= ' ' || c > '~') return "show";
  return token.empty() ? std::string("show") : "show " + token;
}

// Asks the copy that holds the lock to bring its main window to the front.
// True once it said it did.
bool askRunningCopy(const std::string& server) {
  return platform::LocalRequest(server, showRequest(), 4000) == "ok";
}

// The running copy's side: one short request per connection, heard on the
// listener's thread and carried out on the window's.
void listenForLaterCopies(platform::TLocalListener& listener, const std::string& server,
                          TMainForm& form, const TDesktopHooks& hooks) {
  listener.Start(server, [&form, &hooks](const std::string& line) -> std::string {
    if (line != "show" && line.rfind("show ", 0) != 0) return {};
    QMetaObject::invokeMethod(
        &form,
        [&form, &hooks,
         token = QByteArray::fromStdString(line.substr(std::min<size_t>(5, line.size())))] {
          if (!token.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token);
          form.tmiShowClick();
          if (hooks.BroughtToFront) hooks.BroughtToFront();
        },
        Qt::QueuedConnection);
    return "ok";
  });
}

bool hasGraphicalSession(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "-platform") return true;
  return platform::HasGraphicalSession();
}

} // namespace

int RunDesktop(int argc, char** argv, const TDesktopHooks& hooks) {
  // Answered before anything is opened: no display, no settings, no socket.
  const std::vector<std::string> given = platform::Utf8Arguments(argc, argv);
  const TCommandLine cmdline = ParseCommandLine(given, kOptions);
  switch (cmdline.Action) {
  // Where a Windows GUI program has no console, the one it was started
  // from, or a message box (platform::ShowCommandLineText).
  case TCommandLine::caHelp:
    platform::ShowCommandLineText(
        "velmora: Velmora, serverless chat and file transfer for the local network.\n\n" +
            OptionHelp("velmora", kOptions) +
            "\nvelmora-cli runs a copy without windows (velmora-cli --help).\n",
        false);
    return 0;
  case TCommandLine::caVersion:
    platform::ShowCommandLineText("velmora " VL_VERSION "\n", false);
    return 0;
  case TCommandLine::caUsageError:
    platform::ShowCommandLineText("velmora: " + cmdline.Error + "\n" +
                                      UsageLine("velmora", kOptions) +
                                      "\nTry 'velmora --help' for more.\n",
                                  true);
    return 2;
  case TCommandLine::caRun:
    break;
  }
  if (!hasGraphicalSession(given)) {
    std::fputs("velmora: needs a graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set); "
               "velmora-cli runs Velmora without windows.\n",
               stderr);
    return 1;
  }
  // Qt 6 scales for the screen's resolution on its own.
  QApplication app(argc, argv);
  QApplication::setApplicationName("Velmora");
  QApplication::setWindowIcon(VelmoraIcon());
  // The main window decides when the program ends (it may only hide to the
  // tray); chat windows left open do not keep it running.
  QApplication::setQuitOnLastWindowClosed(false);

  // The questions and desktop actions of every window of the run.
  TQtPrompts prompts;

  // One copy per settings file: a second one would run under the same id and
  // overwrite what the first one saves. A later start brings the running
  // copy to the front instead.
  const std::string settingsFile = TVLSettings::DefaultConfigFileName(cmdline.Args);
  std::unique_ptr<platform::TLockFile> lock;
  try {
    if (const std::string dir = TVLSettings(settingsFile).ConfigDir(); !dir.empty())
      platform::MakeDirectories(dir);
    lock = std::make_unique<platform::TLockFile>(settingsFile + ".lock");
    std::string serverError;
    const std::string server = instanceServerName(settingsFile, serverError);
    QElapsedTimer waited;
    waited.start();
    // The running copy may be starting and not listen yet, or just ending
    // and let go of the lock: try both for a few seconds.
    while (!lock->TryLock()) {
      if (!server.empty() && askRunningCopy(server)) return 0;
      if (waited.elapsed() > 5000) {
        const std::string pid =
            lock->OwnerPid() ? " (process " + std::to_string(lock->OwnerPid()) + ")" : "";
        prompts.Box(nullptr, QMessageBox::Warning, "Velmora",
                    QString::fromStdString("Velmora is already running with the settings file " +
                                           settingsFile + pid + ", but it does not answer."));
        return 1;
      }
      QThread::msleep(200);
    }
  } catch (const std::exception& e) {
    prompts.Box(nullptr, QMessageBox::Critical, "Velmora",
                QString::fromStdString(std::string("Could not start: ") + e.what()));
    return 1;
  }
  // ZIPs of folders that a crashed run was sending; those of copies running
  // now stay.
  RemoveAbandonedPacks();
  // An update's download and stage that no helper took away (a crash, a cut
  // hand-over); another copy's download in progress stays.
  TUpdate::RemoveStaleWorkFolder();
  // After an update of an installed copy, Apps & features shows its version.
  platform::NoteInstalledVersion(TUpdate::AppDir(), TUpdate::CurrentVersion());
  platform::TLocalListener instanceListener;

  TMainForm form(cmdline.Args, &prompts);
  QObject::connect(&form, &TMainForm::Closed, &app, &QApplication::quit);
  if (std::find(cmdline.Args.begin(), cmdline.Args.end(), "--minimized") != cmdline.Args.end())
    form.StartMinimized();
  else
    form.show();
  if (hooks.Shown) hooks.Shown(app, form);
  // Listening waits until the window is on screen: a later start holds off
  // while this copy has the lock, and keeps asking for a few seconds.
  QTimer::singleShot(0, &form, [&instanceListener, &form, &prompts, &hooks, settingsFile] {
    std::string error;
    const std::string server = instanceServerName(settingsFile, error);
    try {
      if (!server.empty()) listenForLaterCopies(instanceListener, server, form, hooks);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error.empty()) return;
    // The copy works, but a later start cannot reach it and says so.
    const std::string text = "Velmora cannot listen for later starts (" + error +
                             "). Starting it again with the same settings will not bring this "
                             "window back.";
    std::fprintf(stderr, "velmora: %s\n", text.c_str());
    std::fflush(stderr);
    prompts.Box(&form, QMessageBox::Warning, "Velmora", QString::fromStdString(text));
  });
  const int code = app.exec();
  // Before the window goes: the listener's requests are queued to it.
  instanceListener.Stop();
  return code;
}
