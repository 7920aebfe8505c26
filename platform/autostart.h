#pragma once
// Starting a program when this user logs in, the way the desktop does it: an
// XDG autostart entry ($XDG_CONFIG_HOME/autostart/NAME.desktop, by default
// ~/.config/autostart) on Linux and other free desktops, the value NAME under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run on Windows. The entry is
// the only record: what the desktop's own settings change shows here too.

#include <string>
#include <vector>

namespace platform {

// Whether the session starts the entry NAME at login: the autostart file
// exists and neither hides nor disables itself, or the Run value exists.
bool StartsAtLogin(const std::string& name);

// Writes (on) or removes (off) the entry. title: the name people read in the
// desktop's list of start-up programs; command: the program's full path,
// then its arguments, each passed on as it is. Removing an entry that is not
// there is fine. Throws std::runtime_error naming the file or key.
void SetStartAtLogin(const std::string& name, const std::string& title,
                     const std::vector<std::string>& command, bool on);

// Where the entry lives: the file's path, or the key and value name.
std::string StartAtLoginLocation(const std::string& name);

} // namespace platform
