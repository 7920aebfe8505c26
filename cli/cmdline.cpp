/*
 * Turns program arguments into one TCommandLine and builds the help text from the same option
 * table. The parser walks the arguments once from left to right, and the first help, version or
 * mistake ends it, so later arguments are not looked at. Whichever way an option's value was
 * written, it leaves as --name=value, so callers search for a single form.
 */
#include "cli/cmdline.h"

namespace {

// Matches the whole name, so abbreviations stay unknown. The result points into known and lives no
// longer than that vector.
const TOptionSpec* find(const std::vector<TOptionSpec>& known, const std::string& name) {
  for (const TOptionSpec& o : known)
    if (o.Name == name) return &o;
  return nullptr;
}

bool isGnu(const TOptionSpec& o) {
  return o.Name.compare(0, 2, "--") == 0;
}

TCommandLine usageError(std::string text) {
  TCommandLine c;
  c.Action = TCommandLine::caUsageError;
  c.Error = std::move(text);
  return c;
}

} // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args,
                              const std::vector<TOptionSpec>& known) {
  TCommandLine out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out.Action = TCommandLine::caHelp;
      return out;
    }
    if (a == "--version") {
      out.Action = TCommandLine::caVersion;
      return out;
    }
    if (a.size() < 2 || a[0] != '-') return usageError("unexpected argument '" + a + "'");
    const size_t eq = a.find('=');
    // Only a double-dash name is cut at "=": "--relay=x" is looked up as "--relay", but
    // "-platform=x" as it stands. Without "=", eq is npos and substr keeps everything.
    const std::string name = a.compare(0, 2, "--") == 0 ? a.substr(0, eq) : a;
    const TOptionSpec* o = find(known, name);
    if (!o) return usageError("unknown option '" + name + "'");
    // Skipping the value matters: for "-platform offscreen", i must pass "offscreen", or the next
    // round would reject it as a stray argument.
    if (!isGnu(*o)) {
      // The toolkit's own: it reads them again from the original arguments.
      if (!o->Value.empty() && ++i >= args.size())
        return usageError("option " + name + " needs a value");
      continue;
    }
    if (o->Value.empty()) {
      if (eq != std::string::npos) return usageError("option " + name + " takes no value");
      out.Args.push_back(name);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      // Cuts at the first "=" only, so "--relay-key=a=b" gives "a=b".
      value = a.substr(eq + 1);
    } else {
      if (i + 1 >= args.size())
        return usageError("option " + name + " needs a value (" + name + "=" + o->Value + ")");
      // Taken unseen, even if it starts with a dash: "--config --help" names a file "--help".
      value = args[++i];
    }
    // Every other value may be empty ("--relay-key=" for a relay without a
    // key); a settings file needs a name.
    if (name == "--config" && value.empty())
      return usageError("option --config needs a file name (--config=PATH)");
    out.Args.push_back(name + "=" + value);
  }
  return out;
}

std::string UsageLine(const std::string& program, const std::vector<TOptionSpec>& known) {
  std::string line = "usage: " + program;
  for (const TOptionSpec& o : known) {
    if (o.Help.empty()) continue;
    line += " [" + o.Name + (o.Value.empty() ? "" : "=" + o.Value) + "]";
  }
  return line + " [--help] [--version]";
}

std::string OptionHelp(const std::string& program, const std::vector<TOptionSpec>& known) {
  std::string text = UsageLine(program, known) + "\n\nOptions:\n";
  auto row = [&text](std::string left, const std::string& help) {
    left = "  " + left;
    // Help starts at column 28; a left part of 28 or more characters pushes it to the next line.
    if (left.size() < 28)
      left.resize(28, ' ');
    else
      left += "\n" + std::string(28, ' ');
    text += left + help + "\n";
  };
  for (const TOptionSpec& o : known)
    if (!o.Help.empty()) row(o.Name + (o.Value.empty() ? "" : "=" + o.Value), o.Help);
  row("-h, --help", "show this help and exit");
  row("--version", "show the version and exit");
  return text;
}
