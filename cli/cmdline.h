#pragma once
// The command lines of velmora and velmora-cli, read before anything else
// happens (no settings, no sockets, no display): --help and --version answer
// at once, and a mistake is reported before the program does anything.

#include <string>
#include <vector>

struct TOptionSpec {
  // "--config" (GNU style: "--config=VALUE" or "--config VALUE"), or a
  // single-dash option of the toolkit such as "-platform", which takes its
  // value as the next argument and is left to the toolkit.
  std::string Name;
  // What the value is, as shown in the help ("PATH"); empty for a switch.
  std::string Value;
  // One line for --help; empty: accepted but not listed.
  std::string Help;
};

struct TCommandLine {
  enum TAction { caRun, caHelp, caVersion, caUsageError };
  TAction Action = caRun;
  // caUsageError: what was wrong, one line without the program's name.
  std::string Error;
  // caRun: our own options in their order, each as "--name=value" or
  // "--name"; the toolkit's options are left out.
  std::vector<std::string> Args;
};

// Reads args (without the program's name) against the known options. "-h"
// and "--help", "--version" decide at once when met; an unknown option, a
// stray argument, a missing value, a value given to a switch and an empty
// --config are usage errors.
TCommandLine ParseCommandLine(const std::vector<std::string>& args,
                              const std::vector<TOptionSpec>& known);

// "usage: PROGRAM [--config=PATH] [--accept-files] ..." from the listed options.
std::string UsageLine(const std::string& program, const std::vector<TOptionSpec>& known);
// The usage line, then one line per listed option.
std::string OptionHelp(const std::string& program, const std::vector<TOptionSpec>& known);
