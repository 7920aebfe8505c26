// velmora: the desktop program. Everything lives in the main window; this
// only sets the application up and runs it.

#include "relay/vlwan.h"
#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "ui/contact/ucontactus.h"
#include "ui/firewall/ufirewall.h"
#include "ui/ubroadcast.h"
#include "ui/uimageview.h"
#include "ui/update/uupdatedlg.h"
#include "ui/umain.h"
#include "ui/usettings.h"
#include "ui/utransfers.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// VELMORA_SCREENSHOT_DIR: after VELMORA_SCREENSHOT_DELAY seconds (default 5)
// every visible window is saved there as a PNG and the program quits. Used
// by scripts/screenshots.sh for the pictures in the documentation.
// With VELMORA_SCREENSHOT_DIALOGS set, the firewall, contact, broadcast and
// settings dialogs and the transfers window are opened (not modally) a
// second before, so they are taken too; VELMORA_SCREENSHOT_IMAGE names a
// picture to open in an image viewer then. VELMORA_SCREENSHOT_SEND
// ("Name:path:path...") offers those files to the user of that name four
// seconds after start.
void scheduleScreenshots(QApplication& app, TMainForm& form) {
  const QString dir = qEnvironmentVariable("VELMORA_SCREENSHOT_DIR");
  if (dir.isEmpty()) return;
  bool ok = false;
  int delay = qEnvironmentVariableIntValue("VELMORA_SCREENSHOT_DELAY", &ok);
  if (!ok || delay <= 0) delay = 5;
  const QStringList send = qEnvironmentVariable("VELMORA_SCREENSHOT_SEND").split(':');
  if (send.size() > 1) {
    QTimer::singleShot(4000, &form, [&form, send] {
      TVLMessenger& m = form.Messenger();
      for (int i = 0; i < m.PeerCount(); ++i) {
        if (m.Peers(i).Name != send[0].toStdString()) continue;
        const std::string id = m.Peers(i).Id;
        for (qsizetype f = 1; f < send.size(); ++f)
          form.SendFileTo(nullptr, id, send[f].toStdString());
        break;
      }
    });
  }
  if (!qEnvironmentVariable("VELMORA_SCREENSHOT_DIALOGS").isEmpty()) {
    QTimer::singleShot((delay - 1) * 1000, &form, [&form] {
      auto* firewall = new TfrmFirewall(form.Messenger(), &form);
      firewall->setAttribute(Qt::WA_DeleteOnClose);
      firewall->show();
      auto* contact = new TContactForm(&form);
      contact->setAttribute(Qt::WA_DeleteOnClose);
      contact->show();
      auto* broadcast = new TBroadcastForm(&form, form.Messenger());
      broadcast->setAttribute(Qt::WA_DeleteOnClose);
      broadcast->mmText->setPlainText("The build server restarts at 18:00 - please save your work.");
      broadcast->show();
      auto* settings = new TSettingsForm(&form, form.Settings());
      settings->setAttribute(Qt::WA_DeleteOnClose);
      settings->show();
      TTransfersForm* transfers = form.GetTransfersWindow();
      transfers->show();
      const QString image = qEnvironmentVariable("VELMORA_SCREENSHOT_IMAGE");
      if (!image.isEmpty()) ShowImage(image.toStdString(), "Image - " + QFileInfo(image).fileName(), true);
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
  // After an update is handed over the program must really end, also when
  // closing the main window would only hide it to the tray.
  TUpdatePrompts::Current().Quit = [&form] { form.miQuitClick(); };
  form.show();
  scheduleScreenshots(app, form);
  scheduleBenchReport(app, form);
  return app.exec();
}
