#pragma once
// Desktop notices. Where the desktop's notification service answers
// (org.freedesktop.Notifications on the session bus) a notice goes there,
// with the program's name, icon and menu entry; otherwise it is the tray
// icon's balloon. Each notice carries a key saying what it is about, handed
// back when the user clicks it.

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

class QSystemTrayIcon;
class TPrompts;

class TNotifier : public QObject {
  Q_OBJECT

public:
  // tray: the balloon's icon, used when no notification service answers
  // and prompts says the desktop has a tray.
  TNotifier(QSystemTrayIcon* tray, TPrompts& prompts, QObject* parent = nullptr);

  // Shows a notice; a later one with the same key replaces it while it is
  // still on screen. Returns at once: the service answers asynchronously.
  // urgent: the notice waits for an answer (an offer), and says so to the
  // desktop (the "critical" urgency hint of the notification service).
  void Show(const QString& title, const QString& text, const QString& key, bool urgent = false);

  // Called with the notice's key when the user clicks it (or its balloon).
  std::function<void(const QString& key)> OnClicked;

  // Where the last notice went once that was known: "desktop" or "tray"
  // ("none" when neither could show it). For tests and diagnostics.
  QString LastRoute;

private slots:
  void actionInvoked(uint id, const QString& action);
  void notificationClosed(uint id, uint reason);

private:
  void showBalloon(const QString& title, const QString& text, const QString& key);
  // The notice to service (the unique name that answered for the
  // notification service), escaped when that one reads markup.
  void sendNotice(const QString& service, bool bodyMarkup, const QString& title,
                  const QString& text, const QString& key, bool urgent);

  QSystemTrayIcon* Tray;
  TPrompts& Prompts;
  bool Bus = false;          // a session bus is there
  QHash<uint, QString> Keys; // notices on screen: id -> key
  QString KeysOwner;         // the service whose notices Keys holds
  QString BalloonKey;
};
