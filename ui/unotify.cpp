#include "ui/unotify.h"

#include "ui/unoticekey.h"
#include "ui/uprompts.h"

#include <QSystemTrayIcon>

#ifdef VL_HAVE_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QVariantMap>

namespace {

const char* const Service = "org.freedesktop.Notifications";
const char* const Path = "/org/freedesktop/Notifications";
const char* const Interface = "org.freedesktop.Notifications";

// service: the well-known name, or the unique name of the service that
// owned it when asked.
QDBusMessage call(const char* method, const QString& service = QLatin1String(Service)) {
  return QDBusMessage::createMethodCall(service, QLatin1String(Path), QLatin1String(Interface),
                                        QLatin1String(method));
}

} // namespace
#endif

TNotifier::TNotifier(QSystemTrayIcon* tray, TPrompts& prompts, QObject* parent)
    : QObject(parent), Tray(tray), Prompts(prompts) {
  if (Tray)
    connect(Tray, &QSystemTrayIcon::messageClicked, this, [this] {
      if (OnClicked && !BalloonKey.isEmpty()) OnClicked(BalloonKey);
    });
#ifdef VL_HAVE_DBUS
  QDBusConnection bus = QDBusConnection::sessionBus();
  Bus = bus.isConnected();
  if (!Bus) return;
  bus.connect(QLatin1String(Service), QLatin1String(Path), QLatin1String(Interface),
              QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
  bus.connect(QLatin1String(Service), QLatin1String(Path), QLatin1String(Interface),
              QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
#endif
}

void TNotifier::Show(const QString& title, const QString& text, const QString& key, bool urgent) {
#ifdef VL_HAVE_DBUS
  if (Bus) {
    // Whether the body may hold markup is asked before every notice, and
    // the notice goes to the very service that answered: the one behind the
    // name may be replaced at any time, by one that reads markup where the
    // last one did not.
    auto* watcher = new QDBusPendingCallWatcher(
        QDBusConnection::sessionBus().asyncCall(call("GetCapabilities")), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, text, key, urgent](QDBusPendingCallWatcher* w) {
              const QDBusPendingReply<QStringList> reply = *w;
              w->deleteLater();
              if (reply.isError()) {
                // Nobody there, or a service that does not say: a notice to
                // the name itself, escaped, still finds one that reads markup.
                sendNotice(QLatin1String(Service), true, title, text, key, urgent);
                return;
              }
              sendNotice(reply.reply().service(),
                         reply.value().contains(QStringLiteral("body-markup")), title, text, key,
                         urgent);
            });
    return;
  }
#endif
  showBalloon(title, text, key);
}

#ifdef VL_HAVE_DBUS
void TNotifier::sendNotice(const QString& service, bool bodyMarkup, const QString& title,
                           const QString& text, const QString& key, bool urgent) {
  // Ids are the service's own: another service's mean nothing to it.
  if (service != KeysOwner) {
    Keys.clear();
    KeysOwner = service;
  }
  uint replaces = 0;
  for (auto it = Keys.cbegin(); it != Keys.cend(); ++it)
    if (it.value() == key) replaces = it.key();
  QDBusMessage m = call("Notify", service);
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("velmora"));
  // What the notice is about, in the categories desktop notification
  // services know, so that the desktop can sort, sound or silence them; an
  // offer waits for an answer, so it asks for more than a passing glance.
  const QString category = QString::fromLatin1(TNoticeKey::Parse(key.toStdString()).Category());
  if (!category.isEmpty()) hints.insert(QStringLiteral("category"), category);
  hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(urgent ? 2 : 1)));
  // Names and texts come from other computers: never markup of theirs.
  const QString body = bodyMarkup ? text.toHtmlEscaped() : text;
  m << QStringLiteral("Velmora") << replaces << QStringLiteral("velmora") << title << body
    << QStringList{QStringLiteral("default"), QStringLiteral("Open")} << hints << int(-1);
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(m), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, service, title, text, key](QDBusPendingCallWatcher* w) {
            const QDBusPendingReply<uint> reply = *w;
            w->deleteLater();
            if (reply.isError()) {
              // No service (or a broken one): the balloon it is.
              showBalloon(title, text, key);
              return;
            }
            if (service == KeysOwner) Keys.insert(reply.value(), key);
            LastRoute = QStringLiteral("desktop");
          });
}
#endif

void TNotifier::showBalloon(const QString& title, const QString& text, const QString& key) {
  if (!Tray || !Tray->isVisible() || !Prompts.SystemTrayAvailable()) {
    LastRoute = QStringLiteral("none");
    return;
  }
  BalloonKey = key;
  Tray->showMessage(title, text);
  LastRoute = QStringLiteral("tray");
}

void TNotifier::actionInvoked(uint id, const QString& action) {
  const auto it = Keys.constFind(id);
  if (it == Keys.cend()) return; // another program's notice
  const QString key = it.value();
  if (action == QLatin1String("default") && OnClicked) OnClicked(key);
}

void TNotifier::notificationClosed(uint id, uint) {
  Keys.remove(id);
}
