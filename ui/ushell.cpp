#include "ui/ushell.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>

namespace {

std::function<void(const std::string&)>& hook() {
  static std::function<void(const std::string&)> h;
  return h;
}

void open(const QUrl& url) {
  if (!url.isValid()) return;
  if (hook()) {
    hook()(url.toString(QUrl::FullyEncoded).toStdString());
    return;
  }
  (void)QDesktopServices::openUrl(url);
}

} // namespace

void OpenWithShell(const std::string& path) {
  if (path.empty()) return;
  open(QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absoluteFilePath()));
}

void OpenContainingFolder(const std::string& path) {
  if (path.empty()) return;
  const QFileInfo info(QString::fromStdString(path));
  open(QUrl::fromLocalFile(info.absoluteDir().absolutePath()));
}

void OpenInBrowser(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  // Only web addresses go to the browser: a "file:" or other scheme from a
  // manifest or a setting must not start arbitrary handlers.
  if (u.scheme() != "https" && u.scheme() != "http") return;
  open(u);
}

void SetShellOpenHook(std::function<void(const std::string& url)> hook_) {
  hook() = std::move(hook_);
}

namespace {

std::function<bool()>& trayHook() {
  static std::function<bool()> h;
  return h;
}

} // namespace

bool SystemTrayAvailable() {
  if (trayHook()) return trayHook()();
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void SetSystemTrayHook(std::function<bool()> hook_) {
  trayHook() = std::move(hook_);
}
