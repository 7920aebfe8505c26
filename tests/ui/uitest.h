#pragma once
// Shared pieces of the widget tests: settings files for a window under test
// and velmora-cli peers driven through their standard input and output.
// Everything here runs inside the test's private network namespace.

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>

#include <functional>
#include <string>

namespace uitest {

constexpr int Wait = 15000;
constexpr quint16 UdpPort = 50000;

// A TCP port of its own for each window and each peer: a stopped engine's
// port may linger for a moment, and the engine tries 20 above its own.
quint16 takeTcpPort();
// The port takeTcpPort gives next.
quint16 peekTcpPort();

// Points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME of this process at new
// folders below root (and makes root/downloads), so a window's identity and
// key store stay in the test's temporary folder.
void useTempHome(const QString& root);

// A settings file for one copy on UdpPort.
void writeSettings(const QString& path, const QString& name, int status, quint16 tcp,
                   const QString& downloads, bool popup, bool toTray = false);

// One velmora-cli copy in its own folder below root: commands in, JSON
// events out. extraArgs go after --config.
class TCliPeer {
public:
  TCliPeer(const QString& root, const QString& name, const QStringList& extraArgs = {});
  ~TCliPeer();
  TCliPeer(const TCliPeer&) = delete;
  TCliPeer& operator=(const TCliPeer&) = delete;

  void Command(const QString& line);
  // The first event from index `since` on that matches; an empty object
  // when none came in time.
  QJsonObject WaitEvent(const std::function<bool(const QJsonObject&)>& pred, int since = 0,
                        int timeoutMs = Wait);
  // The number of events so far (a `since` for WaitEvent).
  int Mark();
  const QList<QJsonObject>& Events();

  QString Name;
  QString Dir;    // its folder; downloads land in Dir + "/downloads"
  std::string Id; // from its "started" event

private:
  void read();
  QProcess Proc;
  QList<QJsonObject> FEvents;
};

} // namespace uitest
