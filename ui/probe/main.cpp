// velmora-probe: the desktop program with what its documentation pictures
// and its benchmarks need, hooked into its start. Never shipped: velmora
// itself has none of this.

#include "core/vlcore.h"
#include "ui/contact/ucontactus.h"
#include "ui/desktop.h"
#include "ui/firewall/ufirewall.h"
#include "ui/ubroadcast.h"
#include "ui/uimageview.h"
#include "ui/umain.h"
#include "ui/usettings.h"
#include "ui/utransfers.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <string>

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
      auto* firewall = new TfrmFirewall(form.Messenger(), form.Prompts(), &form);
      firewall->setAttribute(Qt::WA_DeleteOnClose);
      firewall->show();
      auto* contact = new TContactForm(&form, form.Prompts());
      contact->setAttribute(Qt::WA_DeleteOnClose);
      contact->show();
      auto* broadcast = new TBroadcastForm(&form, form.Messenger(), form.Prompts());
      broadcast->setAttribute(Qt::WA_DeleteOnClose);
      broadcast->mmText->setPlainText(
          "The build server restarts at 18:00 - please save your work.");
      broadcast->show();
      auto* settings = new TSettingsForm(&form, form.Settings(), form.Prompts());
      settings->setAttribute(Qt::WA_DeleteOnClose);
      settings->show();
      TTransfersForm* transfers = form.GetTransfersWindow();
      transfers->show();
      const QString image = qEnvironmentVariable("VELMORA_SCREENSHOT_IMAGE");
      if (!image.isEmpty())
        ShowImage(form.Prompts(), image.toStdString(), "Image - " + QFileInfo(image).fileName(),
                  true);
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
// on screen, then every second the longest poll-timer handler so far, and
// one whenever a later start brought the window to the front. Read by
// bench/ui_bench.py and tests/cli/test_cmdline.py.
void scheduleBenchReport(QApplication& app, TMainForm& form) {
  if (qEnvironmentVariable("VELMORA_BENCH_REPORT").isEmpty()) return;
  QTimer::singleShot(0, &app, [] {
    std::fprintf(stderr, "velmora: shown\n");
    std::fflush(stderr);
  });
  auto* t = new QTimer(&app);
  QObject::connect(t, &QTimer::timeout, &form, [&form] {
    std::fprintf(stderr, "velmora: longest-poll-us %lld\n",
                 static_cast<long long>(form.LongestPollMicros()));
    std::fflush(stderr);
  });
  t->start(1000);
}

} // namespace

int main(int argc, char** argv) {
  const bool bench = !qEnvironmentVariable("VELMORA_BENCH_REPORT").isEmpty();
  TDesktopHooks hooks;
  hooks.Shown = [](QApplication& app, TMainForm& form) {
    scheduleScreenshots(app, form);
    scheduleBenchReport(app, form);
  };
  if (bench)
    hooks.BroughtToFront = [] {
      std::fprintf(stderr, "velmora: brought to the front\n");
      std::fflush(stderr);
    };
  return RunDesktop(argc, argv, hooks);
}
