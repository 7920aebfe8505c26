// XDG autostart entries: a .desktop file in the user's autostart folder,
// which the desktop session starts at login.

#include "platform/autostart.h"

#include "platform/platform.h"

#include <stdexcept>
#include <string_view>

namespace platform {

namespace {

std::string autostartDir() {
  std::string dir = GetEnv("XDG_CONFIG_HOME");
  if (dir.empty() || dir[0] != '/') dir = HomeDir() + "/.config";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir + "/autostart";
}

// One argument of an Exec key: quoted when it holds a reserved character,
// with ", `, $ and \ escaped inside the quotes; % doubled (a field code
// otherwise); then every \ doubled again, as the key is a string value.
std::string execArgument(const std::string& arg) {
  for (char c : arg)
    if (c == '\n' || c == '\r' || c == '\0')
      throw std::runtime_error("a line break cannot be part of a start-up command");
  std::string quoted;
  const bool plain =
      !arg.empty() && arg.find_first_of(" \t\"'\\><~|&;$*?#()`") == std::string::npos;
  if (plain) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : quoted) {
    if (c == '%')
      out += "%%";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// A line break in a string value would end the key.
std::string stringValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\r')
      out += ' ';
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

bool isTrue(std::string_view v) {
  return v == "true";
}

} // namespace

std::string StartAtLoginLocation(const std::string& name) {
  return autostartDir() + "/" + name + ".desktop";
}

bool StartsAtLogin(const std::string& name) {
  std::string data;
  try {
    if (!ReadWholeFile(StartAtLoginLocation(name), data)) return false;
  } catch (const std::exception&) {
    return false;
  }
  // Only the main group counts; later groups are actions.
  bool inEntry = false;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ')
      key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    if (key == "Hidden" && isTrue(value)) return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

void SetStartAtLogin(const std::string& name, const std::string& title,
                     const std::vector<std::string>& command, bool on) {
  const std::string path = StartAtLoginLocation(name);
  if (!on) {
    RemoveFile(path);
    if (FileExists(path)) throw std::runtime_error("Cannot remove " + path);
    return;
  }
  if (command.empty()) throw std::runtime_error("no program to start at login");
  std::string exec;
  for (const std::string& arg : command)
    exec += (exec.empty() ? "" : " ") + execArgument(arg);
  const std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=" +
                            stringValue(title) +
                            "\n"
                            "Exec=" +
                            exec +
                            "\n"
                            "Icon=" +
                            stringValue(name) +
                            "\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n";
  MakeDirectories(autostartDir());
  WriteFileAtomic(path, entry);
}

} // namespace platform
