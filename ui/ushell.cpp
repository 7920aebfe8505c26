#include "ui/ushell.h"

#include "ui/uprompts.h"

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QUrl>

namespace {

void open(TPrompts& prompts, const QUrl& url) {
  if (url.isValid()) prompts.OpenUrl(url);
}

} // namespace

void OpenWithShell(TPrompts& prompts, const std::string& path) {
  if (path.empty()) return;
  open(prompts, QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absoluteFilePath()));
}

void OpenContainingFolder(TPrompts& prompts, const std::string& path) {
  if (path.empty()) return;
  const QFileInfo info(QString::fromStdString(path));
  open(prompts, QUrl::fromLocalFile(info.absoluteDir().absolutePath()));
}

void OpenInBrowser(TPrompts& prompts, const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  // Only web addresses go to the browser: a "file:" or other scheme from a
  // manifest or a setting must not start arbitrary handlers.
  if (u.scheme() != "https" && u.scheme() != "http") return;
  open(prompts, u);
}
