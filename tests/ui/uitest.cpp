/*
 * Gives widget tests their own ports, home folders and settings files, and runs command-line peers
 * as child processes. A peer's constructor writes its settings, starts the process and blocks
 * until the "started" event supplies its id. After that, commands go out as lines on standard
 * input, while JSON lines from standard output collect in one list that only grows, so an index
 * taken earlier stays valid. Output is parsed only when a caller asks for events, a mark or a
 * wait.
 */
#include "tests/ui/uitest.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

#ifndef VL_CLI_PATH
#error "VL_CLI_PATH must name velmora-cli"
#endif

namespace uitest {

namespace {
quint16 NextTcpPort = 52001;
}

quint16 takeTcpPort() {
  const quint16 p = NextTcpPort;
  // The first calls give 52001 and 52026, so a listener that climbs 20 ports to 52021 still stays
  // below the next one.
  NextTcpPort += 25;
  return p;
}

quint16 peekTcpPort() {
  return NextTcpPort;
}

void useTempHome(const QString& root) {
  for (const char* sub : {"home", "config", "data", "downloads"})
    QDir().mkpath(root + "/" + sub);
  qputenv("HOME", (root + "/home").toUtf8());
  qputenv("XDG_CONFIG_HOME", (root + "/config").toUtf8());
  qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
}

void writeSettings(const QString& path, const QString& name, int status, quint16 tcp,
                   const QString& downloads, bool popup, bool toTray) {
  QFile f(path);
  // A failed check returns from this function only; the caller carries on without the settings
  // written.
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  const QString text =
      QString("[User]\r\nName=%1\r\nStatus=%2\r\n[Network]\r\nUdpPort=%3\r\nTcpPort=%4\r\n"
              "[Files]\r\nDownloadDir=%5\r\n[General]\r\nPopupOnMessage=%6\r\n"
              "MinimizeToTray=%7\r\nSaveHistory=0\r\n")
          .arg(name)
          .arg(status)
          .arg(UdpPort)
          .arg(tcp)
          .arg(downloads)
          .arg(popup ? 1 : 0)
          .arg(toTray ? 1 : 0);
  f.write(text.toUtf8());
}

TCliPeer::TCliPeer(const QString& root, const QString& name, const QStringList& extraArgs)
    : Name(name), Dir(root + "/" + name) {
  for (const char* sub : {"home", "config", "data", "downloads"})
    QDir().mkpath(Dir + "/" + sub);
  writeSettings(Dir + "/velmora.ini", name, 0, takeTcpPort(), Dir + "/downloads", false);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", Dir + "/home");
  env.insert("XDG_CONFIG_HOME", Dir + "/config");
  env.insert("XDG_DATA_HOME", Dir + "/data");
  Proc.setProcessEnvironment(env);
  Proc.setProcessChannelMode(QProcess::SeparateChannels);
  Proc.setStandardErrorFile(Dir + "/stderr.txt");
  Proc.start(VL_CLI_PATH, QStringList{"--config=" + Dir + "/velmora.ini"} + extraArgs);
  // On a timeout the object is empty, so Id becomes an empty string and construction still
  // completes.
  const QJsonObject started =
      WaitEvent([](const QJsonObject& e) { return e["event"] == "started"; });
  Id = started["id"].toString().toStdString();
}

TCliPeer::~TCliPeer() {
  if (Proc.state() != QProcess::NotRunning) {
    Command("quit");
    if (!Proc.waitForFinished(5000)) Proc.kill();
    Proc.waitForFinished(2000);
  }
}

void TCliPeer::Command(const QString& line) {
  Proc.write((line + "\n").toUtf8());
  Proc.waitForBytesWritten(1000);
}

QJsonObject TCliPeer::WaitEvent(const std::function<bool(const QJsonObject&)>& pred, int since,
                                int timeoutMs) {
  QJsonObject found;
  (void)QTest::qWaitFor(
      [&] {
        // qWaitFor runs the event loop between attempts, which lets new process output arrive.
        // Each attempt rescans from since, so pred can see the same event repeatedly.
        read();
        for (int i = since; i < FEvents.size(); ++i)
          if (pred(FEvents[i])) return found = FEvents[i], true;
        return false;
      },
      timeoutMs);
  return found;
}

int TCliPeer::Mark() {
  read();
  return int(FEvents.size());
}

const QList<QJsonObject>& TCliPeer::Events() {
  read();
  return FEvents;
}

void TCliPeer::read() {
  // A partly received line stays buffered until its newline comes; lines that are not JSON objects
  // are dropped.
  while (Proc.canReadLine()) {
    const QJsonDocument doc = QJsonDocument::fromJson(Proc.readLine());
    if (doc.isObject()) FEvents.push_back(doc.object());
  }
}

} // namespace uitest
