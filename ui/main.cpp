// velmora: the desktop program. Everything lives in the main window; this
// only sets the application up and runs it.

#include "relay/vlwan.h"
#include "ui/contact/ucontactus.h"
#include "ui/firewall/ufirewall.h"
#include "ui/umain.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// VELMORA_SCREENSHOT_DIR: after VELMORA_SCREENSHOT_DELAY seconds (default 5)
// every visible window is saved there as a PNG and the program quits. Used
// by scripts/screenshots.sh for the pictures in the documentation.
// With VELMORA_SCREENSHOT_DIALOGS set, the firewall dialog and the contact
// form are opened (not modally) a second before, so they are taken too.
void scheduleScreenshots(QApplication& app, TMainForm& form) {
  const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  bool ok = false;
  int delay = qEnvironmentVariableIntValue("VELMORA_SCREENSHOT_DELAY", &ok);
  if (!ok || delay <= 0) delay = 5;
  if (!qEnvironmentVariable("VELMORA_SCREENSHOT_DIALOGS").isEmpty()) {
    QTimer::singleShot((delay - 1) * 1000, &form, [&form] {
      auto* firewall = new TfrmFirewall(form.Messenger(), &form);
      firewall->setAttribute(Qt::WA_DeleteOnClose);
      firewall->show();
      auto* contact = new TContactForm(&form);
      contact->setAttribute(Qt::WA_DeleteOnClose);
      contact->show();
    });
  }
  QTimer::singleShot(delay * 1000, &app, [&app, dir] {
    QDir().mkpath(dir);
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible() || !w->isWindow()) continue;
      // "TMainForm" gives mainform.png, "TChatForm" chatform.png.
      QString name = QString::fromLatin1(w->metaObject()->className()).mid(1).toLower();
      if (QFile::exists(dir + "/" + name + ".png")) name += QString::number(++n);
      w->grab().save(dir + "/" + name + ".png");
    }
    app.quit();
  });
}

// VELMORA_BENCH_REPORT: one line on standard error once the main window is
// on screen, then every second the longest poll-timer handler so far. Read
// by bench/ui_bench.py.
void scheduleBenchReport(QApplication& app, TMainForm& form) {
  if (qEnvironmentVariable("VELMORA_BENCH_REPORT").isEmpty()) return;
  QTimer::singleShot(0, &app, [] {
    std::fprintf(stderr, "velmora: shown\n");
    std::fflush(stderr);
  });
  auto* t = new QTimer(&app);
  QObject::connect(t, &QTimer::timeout, &form, [&form] {
    std::fprintf(stderr, "velmora: longest-poll-us %lld\n", static_cast<long long>(form.LongestPollMicros()));
    std::fflush(stderr);
  });
  t->start(1000);
}

} // namespace

int main(int argc, char** argv) {
  // Before any thread starts.
  WanGlobalInit();
  // Qt 6 scales for the screen's resolution on its own.
  QApplication app(argc, argv);
  QApplication::setApplicationName("Velmora");
  Q_INIT_RESOURCE(velmora);
  QApplication::setWindowIcon(QIcon(":/velmora.svg"));
  // The main window decides when the program ends (it may only hide to the
  // tray); chat windows left open do not keep it running.
  QApplication::setQuitOnLastWindowClosed(false);

  std::vector<std::string> args;
  const QStringList all = QApplication::arguments();
  for (int i = 1; i < all.size(); ++i)
    args.push_back(all[i].toStdString());

  TMainForm form(args);
  QObject::connect(&form, &TMainForm::Closed, &app, &QApplication::quit);
  form.show();
  scheduleScreenshots(app, form);
  scheduleBenchReport(app, form);
  return app.exec();
}
