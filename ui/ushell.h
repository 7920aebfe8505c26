#pragma once
// Handing a file, a folder or a web address to the desktop: the file manager,
// the program the system associates with a file, the default web browser.

#include <functional>
#include <string>

// Opens a local file or folder (UTF-8 path) with the system shell. Failures
// are silent: the desktop shows its own message if it has one.
void OpenWithShell(const std::string& path);
// Opens the folder that holds path.
void OpenContainingFolder(const std::string& path);
// Opens an address in the default web browser.
void OpenInBrowser(const std::string& url);

// Tests put a hook here to see what would be opened instead of starting the
// desktop's programs: it receives a "file:" URL for paths, the address as
// given for web addresses. An empty hook restores the real behaviour.
void SetShellOpenHook(std::function<void(const std::string& url)> hook);

// Whether the desktop shows tray icons (QSystemTrayIcon's answer). Without a
// tray a window must never hide itself to one.
bool SystemTrayAvailable();
// Tests decide the answer with a hook; an empty hook asks the desktop again.
void SetSystemTrayHook(std::function<bool()> hook);
