// velmora-cli: the engine without windows, for scripts, servers and our own
// multi-copy tests. Commands arrive one per line on standard input; events
// leave one JSON object per line on standard output.

#include "archive/folderzip.h"
#include "cli/cmdline.h"
#include "core/vlcore.h"
#include "platform/lockfile.h"
#include "platform/platform.h"
#include "relay/vlwan.h"
#include "storage/vlsettings.h"
#include "trust/identity.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Given by the build (the project's version).
#ifndef VL_VERSION
#define VL_VERSION "unknown"
#endif

namespace {

void emit(const TJson& j) {
  const std::string line = DumpJson(j) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void emitError(const std::string& text) {
  TJson j = TJson::object();
  j["event"] = "error";
  j["text"] = text;
  emit(j);
}

TJson peerJson(const char* event, const TPeer& p, const TVLMessenger& engine) {
  TJson j = TJson::object();
  j["event"] = event;
  j["id"] = p.Id;
  j["name"] = p.Name;
  j["host"] = p.Host;
  j["address"] = p.Address;
  j["tcp"] = p.TcpPort;
  j["status"] = p.Status;
  j["online"] = p.Online;
  j["origin"] = int32_t(p.Origin);
  j["reach"] = int32_t(p.Reach);
  j["reach_error"] = p.ReachError;
  // LAN links to it are TLS (both copies have keys); "not encrypted" else.
  j["encrypted"] = engine.LinkEncrypted(p);
  // Through the relay messages travel plain: "not encrypted end to end".
  if (p.Origin == poRelay) j["security"] = "not encrypted end to end";
  j["key"] = trust::Fingerprint(p.PublicKey);
  j["key_state"] = int32_t(p.KeyState);
  if (p.Apart()) {
    j["claims"] = p.ClaimedId;
    j["warning"] = p.KeyWarning();
  }
  return j;
}

TJson transferJson(const TTransfer& t) {
  TJson j = TJson::object();
  j["event"] = "transfer";
  j["fid"] = t.Id;
  j["peer"] = t.PeerId;
  j["file"] = t.FileName;
  j["size"] = t.Size;
  j["done"] = t.Done;
  j["direction"] = int32_t(t.Direction);
  j["state"] = int32_t(t.State);
  j["state_text"] = t.StateText();
  j["error"] = t.Error;
  j["path"] = t.LocalPath;
  j["offset"] = t.ResumedAt; // where the data started: above 0 for a resume
  // A received folder, ready for "extract".
  if (t.Direction == tdReceive && t.State == tsCompleted)
    j["sent_folder"] = IsSentFolder(t.LocalPath);
  return j;
}

// The ZIPs packed for folders this run offers, by the chain of their
// transfer: each stays while a send of the chain may still read it (one
// that runs, or a lost one that is retried by itself) and goes when the
// chain has completed, was cancelled or declined, or gave up; the rest go
// when the program ends. The chains whose ZIP went are kept to say so.
std::map<std::string, std::string> PackedFolders;
std::set<std::string> RemovedPacks;

void forgetPackedFolders(const TVLMessenger& engine) {
  for (auto it = PackedFolders.begin(); it != PackedFolders.end();) {
    if (engine.ChainOpen(it->first)) {
      ++it;
      continue;
    }
    RemovePackedFolder(it->second);
    RemovedPacks.insert(it->first);
    it = PackedFolders.erase(it);
  }
}

// The save path of an offer accepted without one: a free name in the
// download folder, which is made when it is missing. Throws when it cannot be.
std::string defaultSavePath(const TVLSettings& settings, const TTransfer& t) {
  platform::MakeDirectories(settings.DownloadDir);
  return UniqueDownloadPath(settings.DownloadDir, t.FileName);
}

// "\n" is a line break and "\\" a backslash; any other backslash stays.
std::string unescape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == 'n' || s[i + 1] == '\\')) {
      out += s[i + 1] == 'n' ? '\n' : '\\';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits off the first space-separated word; rest is what follows one space.
std::string firstWord(const std::string& line, std::string& rest) {
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) {
    rest.clear();
    return line;
  }
  rest = line.substr(sp + 1);
  return line.substr(0, sp);
}

// Every command, for the help command and --help.
struct TCommandHelp {
  const char* Usage;
  const char* Effect;
};
const TCommandHelp kCommands[] = {
    {"peers", "lists every known peer (peer events, then peers-end)"},
    {"send ID TEXT", "sends TEXT to the peer with that id"},
    {"broadcast TEXT", "sends TEXT to every online peer, flagged as a broadcast"},
    {"status N", "sets the own status: 0 Available, 1 Away, 2 Busy, 3 Invisible"},
    {"name TEXT", "sets the display name, saves it and announces it"},
    {"refresh", "marks every peer offline and asks everyone to announce again"},
    {"offer ID PATH", "offers the file or folder at PATH to the peer with that id"},
    {"extract PATH", "unpacks a received folder (a ZIP sent as one) into a new folder beside it"},
    {"accept FID [PATH]", "accepts an incoming file, saved at PATH or in the download folder"},
    {"decline FID", "declines an incoming file"},
    {"cancel FID", "cancels a transfer in either direction"},
    {"retry FID", "tries a failed transfer again (a receive asks its sender to offer it again)"},
    {"transfers", "lists every transfer (transfer events, then transfers-end)"},
    {"clear", "forgets finished transfers"},
    {"check", "tests again whether every peer can be reached, both ways"},
    {"code ID", "prints the verification code to compare with the peer (one code event)"},
    {"verify ID", "marks the peer's key as verified, once the codes on both screens match"},
    {"trust ID", "trusts the new key of a copy listed apart with a key warning"},
    {"help", "lists these commands (one help event)"},
    {"quit", "saves the settings and ends the program (so does the end of input)"},
};

// The relay options of the command line hold for this run only: saving
// writes the relay settings the file had.
struct TRelayFromFile {
  bool Enabled = false;
  std::string Server, Key, Group;
};
TRelayFromFile FileRelay;
bool RelayOverridden = false;

void saveSettings(TVLSettings& settings) {
  if (!RelayOverridden) return settings.Save();
  TVLSettings copy = settings;
  copy.RelayEnabled = FileRelay.Enabled;
  copy.RelayServer = FileRelay.Server;
  copy.RelayKey = FileRelay.Key;
  copy.RelayGroup = FileRelay.Group;
  copy.Save();
}

// The value of "--NAME=VALUE" among args; false when absent.
bool optionValue(const std::vector<std::string>& args, const std::string& name,
                 std::string& value) {
  const std::string prefix = "--" + name + "=";
  for (const std::string& a : args) {
    if (a.compare(0, prefix.size(), prefix) == 0) {
      value = a.substr(prefix.size());
      return true;
    }
  }
  return false;
}

// Lines read by the input thread, waiting for the main loop.
struct TInput {
  std::mutex Lock;
  std::deque<std::string> Lines;
  bool Eof = false;
};

class TCli {
public:
  TCli(TVLSettings& settings, TVLMessenger& engine) : Settings(settings), Engine(engine) {}

  // False when the command asks to quit.
  bool Command(const std::string& line);

private:
  void offerFolder(const std::string& id, const std::string& folder);
  bool parsePeerId(const std::string& rest, std::string& id, std::string& text);

  TVLSettings& Settings;
  TVLMessenger& Engine;
};

bool TCli::Command(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return true;
  std::string rest;
  const std::string cmd = firstWord(line, rest);

  if (cmd == "quit") return false;
  if (cmd == "help") {
    TJson list = TJson::array();
    for (const TCommandHelp& c : kCommands)
      list.push_back(TJson{{"command", c.Usage}, {"effect", c.Effect}});
    emit(TJson{{"event", "help"}, {"commands", list}});
    return true;
  }
  if (cmd == "peers") {
    for (int i = 0; i < Engine.PeerCount(); ++i)
      emit(peerJson("peer", Engine.Peers(i), Engine));
    emit(TJson{{"event", "peers-end"}});
  } else if (cmd == "send") {
    std::string id, text;
    if (!parsePeerId(rest, id, text)) return emitError("Usage: send ID TEXT"), true;
    // The id lets a script match a later send-failed to this message.
    const std::string messageId = Engine.SendText(id, unescape(text), false);
    if (!messageId.empty()) emit(TJson{{"event", "sent"}, {"id", messageId}, {"peer", id}});
  } else if (cmd == "broadcast") {
    const std::string text = unescape(rest);
    // Collect first: a callback fired by SendText may touch the table.
    std::vector<std::string> ids;
    for (int i = 0; i < Engine.PeerCount(); ++i)
      if (Engine.Peers(i).Online) ids.push_back(Engine.Peers(i).Id);
    for (const std::string& id : ids)
      Engine.SendText(id, text, true);
  } else if (cmd == "status") {
    if (rest.size() != 1 || rest[0] < '0' || rest[0] > '3')
      return emitError("Usage: status 0|1|2|3"), true;
    Engine.SetStatus(rest[0] - '0');
  } else if (cmd == "name") {
    Settings.Name = unescape(rest);
    try {
      saveSettings(Settings);
    } catch (const std::exception& e) {
      emitError(e.what());
    }
    Engine.Announce();
  } else if (cmd == "refresh") {
    Engine.RefreshPeers();
  } else if (cmd == "offer") {
    std::string id, path;
    if (!parsePeerId(rest, id, path) || path.empty())
      return emitError("Usage: offer ID PATH"), true;
    if (!Engine.FindPeer(id)) return emitError("Unknown user: " + id), true;
    const std::string full = platform::AbsolutePath(path);
    if (platform::DirectoryExists(full)) return offerFolder(id, full), true;
    if (!Engine.OfferFile(id, full)) return emitError("No such file: " + path), true;
  } else if (cmd == "extract") {
    if (rest.empty()) return emitError("Usage: extract PATH"), true;
    const std::string zip = platform::AbsolutePath(rest);
    try {
      const std::string folder = ExtractSentFolder(zip);
      emit(TJson{{"event", "extracted"}, {"zip", zip}, {"path", folder}});
    } catch (const std::exception& e) {
      emitError(std::string("Cannot extract ") + zip + ": " + e.what());
    }
  } else if (cmd == "accept") {
    std::string fid, path;
    if (!parsePeerId(rest, fid, path)) return emitError("Usage: accept FID [PATH]"), true;
    TTransfer* t = Engine.FindTransfer(fid);
    if (!t) return emitError("Unknown transfer: " + fid), true;
    if (t->Direction != tdReceive || t->State != tsWaiting)
      return emitError("Transfer is not waiting for an answer: " + fid), true;
    try {
      path = path.empty() ? defaultSavePath(Settings, *t) : platform::AbsolutePath(path);
    } catch (const std::exception& e) {
      return emitError(e.what()), true;
    }
    Engine.AcceptTransfer(*t, path);
  } else if (cmd == "decline" || cmd == "cancel") {
    TTransfer* t = Engine.FindTransfer(rest);
    if (rest.empty()) return emitError("Usage: " + cmd + " FID"), true;
    if (!t) return emitError("Unknown transfer: " + rest), true;
    if (cmd == "decline")
      Engine.DeclineTransfer(*t);
    else
      Engine.CancelTransfer(*t);
  } else if (cmd == "retry") {
    if (rest.empty()) return emitError("Usage: retry FID"), true;
    TTransfer* t = Engine.FindTransfer(rest);
    if (!t) return emitError("Unknown transfer: " + rest), true;
    if (t->State != tsFailed) return emitError("Transfer has not failed: " + rest), true;
    if (!Engine.RetryTransfer(*t)) {
      std::string why = Engine.RetryRefusal(*t);
      if (t->Direction == tdSend && RemovedPacks.count(t->Chain) &&
          !platform::FileExists(t->LocalPath))
        why = "The folder's packed copy was removed once the transfer could no longer be "
              "retried; send the folder again";
      if (why.empty()) why = "Its user is not reachable now";
      return emitError("Cannot retry " + rest + ": " + why), true;
    }
  } else if (cmd == "transfers") {
    for (int i = 0; i < Engine.TransferCount(); ++i)
      emit(transferJson(Engine.Transfers(i)));
    emit(TJson{{"event", "transfers-end"}});
  } else if (cmd == "clear") {
    Engine.ClearFinished();
    forgetPackedFolders(Engine); // chains cleared from the list retry no more
  } else if (cmd == "check") {
    Engine.CheckConnections();
  } else if (cmd == "code") {
    const std::string& id = rest;
    const TPeer* p = Engine.FindPeer(id);
    if (!p) return emitError("Unknown user: " + id), true;
    const std::string code = Engine.VerificationCode(id);
    if (code.empty()) return emitError("No key to compare with " + p->Name), true;
    emit(TJson{{"event", "code"},
               {"id", id},
               {"code", code},
               {"key", trust::Fingerprint(p->PublicKey)},
               {"key_state", int32_t(p->KeyState)}});
  } else if (cmd == "verify") {
    const std::string& id = rest;
    if (!Engine.MarkVerified(id)) return emitError("No known key for " + id), true;
    emit(peerJson("peer-changed", *Engine.FindPeer(id), Engine));
  } else if (cmd == "trust") {
    const std::string& id = rest;
    TPeer* p = Engine.TrustNewKey(id);
    if (!p) return emitError("No key warning for " + id), true;
    emit(peerJson("peer-changed", *p, Engine));
  } else {
    emitError("Unknown command: " + cmd);
  }
  return true;
}

// A folder travels as one ZIP, packed first into the private temporary
// folder (this waits until it is packed).
void TCli::offerFolder(const std::string& id, const std::string& folder) {
  std::string zip;
  TPackResult r;
  try {
    zip = NewPackPath(folder);
    r = PackFolder(folder, zip);
  } catch (const std::exception& e) {
    if (!zip.empty()) RemovePackedFolder(zip);
    return emitError("Cannot pack " + folder + ": " + e.what());
  }
  TJson j = TJson::object();
  j["event"] = "folder-packed";
  j["path"] = folder;
  j["zip"] = zip;
  j["files"] = r.Files;
  j["folders"] = r.Folders;
  j["bytes"] = r.Bytes;
  j["links_skipped"] = r.LinksSkipped;
  j["skipped"] = r.Skipped;
  emit(j);
  TTransfer* t = Engine.OfferFile(id, zip);
  if (!t) {
    RemovePackedFolder(zip);
    return emitError("No such file: " + zip);
  }
  PackedFolders[t->Chain] = zip;
  forgetPackedFolders(Engine); // (a send that failed at once)
}

bool TCli::parsePeerId(const std::string& rest, std::string& id, std::string& text) {
  id = firstWord(rest, text);
  return !id.empty();
}

const std::vector<TOptionSpec> kOptions = {
    {"--config", "PATH", "settings file (default: the per-user Velmora/velmora.ini)"},
    {"--relay", "URL", "use this relay for this run (the settings file keeps its own)"},
    {"--relay-key", "KEY", "the relay's access key for this run"},
    {"--relay-key-file", "PATH", "read the relay's access key from the first line of a file"},
    {"--relay-group", "NAME", "the relay group for this run"},
    {"--accept-files", "", "accept every offered file into the download folder"},
    {"--new-key", "", "make a new key for this copy when its key file does not open"},
};

// The first line of the file, without its line end. Throws when unreadable.
std::string readKeyFile(const std::string& path) {
  std::string data;
  if (!platform::ReadWholeFile(path, data)) throw std::runtime_error("No such file: " + path);
  data = data.substr(0, data.find('\n'));
  if (!data.empty() && data.back() == '\r') data.pop_back();
  return data;
}

} // namespace

int main(int argc, char** argv) {
  const TCommandLine cmdline = ParseCommandLine(platform::Utf8Arguments(argc, argv), kOptions);
  switch (cmdline.Action) {
  case TCommandLine::caHelp: {
    std::string text =
        "velmora-cli: a copy of Velmora without windows. Commands are read from standard\n"
        "input, one per line; events are written to standard output, one JSON object\n"
        "per line.\n\n" +
        OptionHelp("velmora-cli", kOptions) + "\nCommands:\n";
    for (const TCommandHelp& c : kCommands) {
      std::string left = std::string("  ") + c.Usage;
      left.resize(std::max<size_t>(left.size() + 1, 22), ' ');
      text += left + c.Effect + "\n";
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  case TCommandLine::caVersion:
    std::fputs("velmora-cli " VL_VERSION "\n", stdout);
    return 0;
  case TCommandLine::caUsageError:
    std::fprintf(stderr, "velmora-cli: %s\n%s\nTry 'velmora-cli --help' for more.\n",
                 cmdline.Error.c_str(), UsageLine("velmora-cli", kOptions).c_str());
    return 2;
  case TCommandLine::caRun:
    break;
  }
  const std::vector<std::string>& args = cmdline.Args;
  std::string keyFromFile;
  bool haveKeyFile = false;
  if (std::string path; optionValue(args, "relay-key-file", path)) {
    try {
      keyFromFile = readKeyFile(platform::AbsolutePath(path));
      haveKeyFile = true;
    } catch (const std::exception& e) {
      emitError(std::string("Cannot read the relay key: ") + e.what());
      return 1;
    }
  }
  TVLSettings settings(TVLSettings::DefaultConfigFileName(args));
  // One copy per settings file: a second one would run under the same id
  // and overwrite what the first one saves.
  platform::TLockFile lock(settings.FileName + ".lock");
  try {
    if (const std::string dir = settings.ConfigDir(); !dir.empty()) platform::MakeDirectories(dir);
    if (!lock.TryLock()) {
      emitError("Another copy of Velmora is already running with the settings file " +
                settings.FileName +
                (lock.OwnerPid() ? " (process " + std::to_string(lock.OwnerPid()) + ")." : "."));
      return 1;
    }
    settings.Load();
  } catch (const std::exception& e) {
    emitError(std::string("Cannot load settings: ") + e.what());
    return 1;
  }
  // ZIPs of folders that a crashed run was sending; those of copies running
  // now stay.
  RemoveAbandonedPacks();

  {
    std::string v;
    // Relay options start the relay, which opens the sealed credentials
    // anyway; opened first, the file's key is known for saving and a key
    // given here is not replaced by the stored one.
    if (haveKeyFile || optionValue(args, "relay", v) || optionValue(args, "relay-key", v) ||
        optionValue(args, "relay-group", v)) {
      try {
        settings.OpenCredentials();
      } catch (const std::exception& e) {
        emitError(std::string("Cannot load settings: ") + e.what());
        return 1;
      }
    }
  }
  FileRelay = {settings.RelayEnabled, settings.RelayServer, settings.RelayKey, settings.RelayGroup};
  {
    std::string v;
    if (optionValue(args, "relay", v)) {
      settings.RelayServer = v;
      settings.RelayEnabled = true;
      RelayOverridden = true;
    }
    if (optionValue(args, "relay-key", v)) {
      settings.RelayKey = v;
      RelayOverridden = true;
    }
    if (haveKeyFile) {
      settings.RelayKey = keyFromFile;
      RelayOverridden = true;
    }
    if (optionValue(args, "relay-group", v)) {
      settings.RelayGroup = v;
      RelayOverridden = true;
    }
    if (RelayOverridden) settings.RelayEnabled = true;
  }

  TVLMessenger engine(settings);
  {
    // The key is never replaced unasked: a key file that does not open is
    // reported, and the copy runs without a key until it is started with
    // --new-key (the old file is kept beside).
    const std::string keyFile = trust::TIdentity::FileNameIn(settings.ConfigDir());
    trust::TIdentity identity = trust::TIdentity::Open(keyFile, settings.Id);
    if (!identity.Valid() && identity.State() != trust::TIdentity::isNone &&
        std::find(args.begin(), args.end(), "--new-key") != args.end())
      identity = trust::TIdentity::Renew(keyFile, settings.Id);
    if (!identity.Valid()) {
      TJson j = TJson::object();
      j["event"] = "key-problem";
      j["text"] = identity.Problem() +
                  " Velmora runs without a key: peers cannot check that it is this copy."
                  " Start it with --new-key to make a new key (peers that knew the old one"
                  " will be warned that it changed).";
      emit(j);
    }
    engine.SetIdentity(std::move(identity));
    const std::string problem = engine.OpenKnownPeers(settings.ConfigDir() + "knownpeers.json");
    if (!problem.empty()) emit(TJson{{"event", "key-problem"}, {"text", problem}});
  }
  engine.OnKeyWarning = [&engine](TPeer& p) {
    TJson j = peerJson("key-warning", p, engine);
    j["text"] = p.KeyWarning();
    emit(j);
  };
  engine.OnLog = [](const std::string& line) {
    std::fprintf(stderr, "velmora-cli: %s\n", line.c_str());
  };
  engine.OnRelayStatus = [&engine] {
    TJson j = TJson::object();
    j["event"] = "relay-status";
    j["text"] = engine.RelayStatus();
    emit(j);
  };
  engine.OnPeerChanged = [&engine](TPeer& p) { emit(peerJson("peer-changed", p, engine)); };
  engine.OnMessage = [](TPeer& p, const std::string& text, bool bcast) {
    TJson j = TJson::object();
    j["event"] = "message";
    j["from"] = p.Id;
    j["name"] = p.Name;
    j["text"] = text;
    j["bcast"] = bcast;
    emit(j);
  };
  const bool acceptFiles = std::find(args.begin(), args.end(), "--accept-files") != args.end();
  engine.OnTransferChanged = [&engine](TTransfer& t) {
    // A folder's ZIP is gone by the time its end is printed.
    const TJson j = transferJson(t);
    forgetPackedFolders(engine);
    emit(j);
  };
  engine.OnFileOffer = [&engine, &settings, acceptFiles](TTransfer& t) {
    TJson j = TJson::object();
    j["event"] = "file-offer";
    j["fid"] = t.Id;
    j["from"] = t.PeerId;
    j["file"] = t.FileName;
    j["size"] = t.Size;
    // Never by a rule from a copy listed apart with a key warning.
    const TPeer* from = engine.FindPeer(t.PeerId);
    const bool unverified = !from || from->Apart();
    j["unverified"] = unverified;
    emit(j);
    if (!acceptFiles || unverified) return;
    try {
      engine.AcceptTransfer(t, defaultSavePath(settings, t));
    } catch (const std::exception& e) {
      emitError(e.what());
    }
  };
  engine.OnReachChanged = [&engine] {
    TJson j = TJson::object();
    j["event"] = "reach-changed";
    j["own_reach"] = int32_t(engine.OwnReach());
    j["reporter"] = engine.OwnReachReporter();
    j["blocked"] = engine.BlockedPeerCount();
    emit(j);
  };
  engine.OnLog = [](const std::string& line) {
    TJson j = TJson::object();
    j["event"] = "log";
    j["text"] = line;
    emit(j);
  };
  engine.OnSendFailed = [&engine](const std::string& peerId, const std::string& text) {
    TJson j = TJson::object();
    j["event"] = "send-failed";
    j["peer"] = peerId;
    j["id"] = engine.FailedMessageId();
    j["text"] = text;
    emit(j);
  };

  engine.SetStatus(settings.Status);
  try {
    engine.Start();
  } catch (const std::exception& e) {
    emitError(std::string("Could not start networking: ") + e.what());
    return 1;
  }
  {
    TJson j = TJson::object();
    j["event"] = "started";
    j["id"] = settings.Id;
    j["udp"] = settings.UdpPort;
    j["tcp"] = engine.TcpPort();
    j["key"] = engine.Identity().Fingerprint();
    emit(j);
  }

  // Standard input blocks, so it has a thread of its own that hands lines
  // over and wakes the main loop.
  auto input = std::make_shared<TInput>();
  auto shared = engine.Shared();
  std::thread([input, shared] {
    std::string line;
    while (platform::ReadInputLine(line)) {
      {
        std::lock_guard<std::mutex> g(input->Lock);
        input->Lines.push_back(line);
      }
      shared->Wake();
    }
    {
      std::lock_guard<std::mutex> g(input->Lock);
      input->Eof = true;
    }
    shared->Wake();
  }).detach();

  TCli cli(settings, engine);
  bool running = true;
  while (running) {
    // Wakes for events and commands; at the latest every 50 ms for the
    // periodic work.
    engine.WaitForEvents(50);
    engine.ProcessEvents();
    std::deque<std::string> lines;
    bool eof = false;
    {
      std::lock_guard<std::mutex> g(input->Lock);
      lines.swap(input->Lines);
      eof = input->Eof;
    }
    for (const std::string& l : lines)
      if (running && !cli.Command(l)) running = false;
    if (eof) running = false;
  }

  settings.Status = engine.Status();
  try {
    saveSettings(settings);
  } catch (const std::exception& e) {
    emitError(e.what());
  }
  engine.Stop();
  // Report what the last deliveries came to.
  engine.ProcessEvents();
  for (const auto& [fid, zip] : PackedFolders)
    RemovePackedFolder(zip);
  std::fflush(stdout);
  // The input thread may still sit in a read; leave without waiting for it.
  lock.Unlock();
  std::_Exit(0);
}
