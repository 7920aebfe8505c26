/*
 * Shows a progress percentage and a count on the program's taskbar or launcher entry. Show limits
 * the values, drops repeats, passes changed progress to the platform call and, in builds with
 * D-Bus, broadcasts both values as a launcher signal.
 */
#include "ui/utaskbar.h"

#include "platform/taskbar.h"

#include <QVariantMap>
#include <QWidget>

#ifdef VL_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#endif

const QString TTaskbar::AppUri = QStringLiteral("application://velmora.desktop");

TTaskbar::TTaskbar(QWidget* window) : Window(window) {}

void TTaskbar::Show(int percent, int count) {
  if (percent > 100) percent = 100;
  // -1 stands for no progress, while 0 is a visible, empty bar.
  if (percent < -1) percent = -1;
  if (count < 0) count = 0;
  if (Sent && percent == FPercent && count == FCount) return;
  const bool progressChanged = !Sent || percent != FPercent;
  FPercent = percent;
  FCount = count;
  Sent = true;
  // winId() would create the native window if there were none yet, so that is checked first.
  if (progressChanged && Window && Window->testAttribute(Qt::WA_WState_Created))
    platform::SetTaskbarProgress(uintptr_t(Window->winId()), percent);
#ifdef VL_HAVE_DBUS
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  QDBusMessage signal = QDBusMessage::createSignal(
      QStringLiteral("/com/velmora/LauncherEntry"),
      QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
  QVariantMap props;
  // The signal carries a fraction: 45 percent is sent as 0.45.
  props.insert(QStringLiteral("progress"), percent < 0 ? 0.0 : double(percent) / 100.0);
  props.insert(QStringLiteral("progress-visible"), percent >= 0);
  props.insert(QStringLiteral("count"), qint64(count));
  props.insert(QStringLiteral("count-visible"), count > 0);
  signal << AppUri << props;
  bus.send(signal);
#endif
}
