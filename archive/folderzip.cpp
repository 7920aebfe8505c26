#include "archive/folderzip.h"

#include "archive/zipentry.h"
#include "common/text.h"
#include "platform/lockfile.h"
#include "platform/platform.h"
#include "platform/zipapi.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace fs = std::filesystem;

const char* const SentFolderMarker = ".velmora-folder.json";

namespace {

constexpr const char* kMarkerFormat = "velmora-folder";
constexpr int kMarkerVersion = 1;
// The marker is a few dozen bytes; anything much larger is not ours.
constexpr zip_uint64_t kMaxMarkerBytes = 4096;
// The longest name part the common file systems hold (ext4, NTFS, APFS: 255).
constexpr size_t kMaxPartBytes = 255;
// The longest relative path taken: Linux's PATH_MAX, which also bounds what
// a receiver's own folder may add before the whole path no longer opens.
constexpr size_t kMaxPathBytes = 4096;
// "NAME (1)" ... "NAME (9999)": past that something else is wrong.
constexpr int kMaxNameTries = 10000;
// Below the private temporary folder; one fresh folder per packed file.
constexpr const char* kPackFolder = "velmora-folders";
// In each such folder, locked by the process that packs and sends from it
// for as long as it does: a start-up removes only the folders whose lock it
// can take, those of copies that crashed or were killed.
constexpr const char* kPackLock = "velmora.lock";

// Paths are UTF-8 everywhere in the program; std::filesystem takes and gives
// the local code page on Windows unless told otherwise.
fs::path u8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || last == platform::PathSeparator()) return folder + name;
  return folder + platform::PathSeparator() + name;
}

std::string lastPart(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == platform::PathSeparator()))
    path.pop_back();
  const size_t cut = path.find_last_of(platform::PathSeparator() == '\\' ? "\\/:" : "/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string parentOf(const std::string& path) {
  const size_t cut = path.find_last_of(platform::PathSeparator() == '\\' ? "\\/" : "/");
  if (cut == std::string::npos) return ".";
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

// "60.0 MB", "1.00 GB": for texts people read, in units of 1024.
std::string sizeText(uint64_t bytes) {
  char buf[64];
  if (bytes < 1024)
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < (uint64_t(1) << 20))
    std::snprintf(buf, sizeof buf, "%.1f KB", double(bytes) / 1024.0);
  else if (bytes < (uint64_t(1) << 30))
    std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1048576.0);
  else
    std::snprintf(buf, sizeof buf, "%.2f GB", double(bytes) / 1073741824.0);
  return buf;
}

std::string randomHex(size_t bytes) {
  std::string b(bytes, '\0');
  platform::RandomBytes(b.data(), b.size());
  return BytesToHex(b);
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = (unsigned char)s[i];
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = (unsigned char)s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode's end.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n + 1;
  }
  return true;
}

// Why one part of a member's path cannot be a name on the receiving side,
// or nullptr when it can. The rules every system shares hold everywhere, so
// that a folder packed on one system unpacks on the other; the names that
// only Windows refuses are refused where they would fail, on Windows.
const char* partProblem(const std::string& part) {
  if (part.empty() || part == "." || part == "..") return "Invalid name";
  if (part.size() > kMaxPartBytes) return "Name too long";
  if (!validUtf8(part)) return "Name not in UTF-8";
  for (const char ch : part) {
    const unsigned char c = (unsigned char)ch;
    if (c < 0x20 || c == 0x7F) return "Control character in a name";
    if (c == '\\') return "Backslash in a name";
    if (c == ':' || c == '/') return "Invalid name";
  }
  if (const char* unfit = platform::NameUnfitHere(part)) return unfit;
  return nullptr;
}

// The key two names clash under: Windows compares names without regard to
// case, POSIX systems byte by byte.
std::string clashKey(const std::string& path) {
  return platform::NameClashKey(path);
}

struct TZipDiscard {
  void operator()(zip_t* z) const { vlzip::Api().discard(z); }
};
struct TZipFileClose {
  void operator()(zip_file_t* f) const { vlzip::Api().fclose(f); }
};

std::unique_ptr<zip_t, TZipDiscard> openForReading(const std::string& zipPath) {
  int err = 0;
  std::unique_ptr<zip_t, TZipDiscard> za(
      vlzip::Api().open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!za) {
    throw std::runtime_error(ZipErrorText(err));
  }
  return za;
}

// ---- packing ---------------------------------------------------------------

struct TMember {
  std::string Name; // '/'-separated, relative
  std::string Path; // on disk
  bool IsDir = false;
  int64_t Size = 0;
  bool Executable = false;
  platform::TFileIdentity Identity;
};

// Collects the tree below folder, links and odd names left out and counted.
void collect(const std::string& folder, const std::string& prefix, std::vector<TMember>& members,
             TPackResult& result) {
  std::vector<platform::TFolderEntry> list = platform::ListFolder(folder);
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& e : list) {
    const std::string rel = prefix + e.Name;
    const std::string path = join(folder, e.Name);
    if (e.Kind == platform::TFolderEntry::feLink) {
      ++result.LinksSkipped;
      result.Skipped.push_back(rel);
      continue;
    }
    if (e.Kind == platform::TFolderEntry::feOther || partProblem(e.Name) ||
        rel.size() > kMaxPathBytes || (prefix.empty() && e.Name == SentFolderMarker)) {
      result.Skipped.push_back(rel);
      continue;
    }
    TMember m;
    m.Name = rel;
    m.Path = path;
    if (e.Kind == platform::TFolderEntry::feFolder) {
      m.IsDir = true;
      members.push_back(m);
      ++result.Folders;
      collect(path, rel + "/", members, result);
      continue;
    }
    if (!platform::PathIdentity(path, m.Identity)) {
      result.Skipped.push_back(rel); // gone meanwhile
      continue;
    }
    m.Size = e.Size;
    m.Executable = e.Executable;
    result.Bytes += e.Size;
    ++result.Files;
    members.push_back(std::move(m));
  }
}

// A member's data, read from its file while libzip writes the archive. The
// file must still be the one that was listed (not swapped for a link) and
// give exactly the size that was listed, so the member says what it holds.
struct TFileSource {
  TMember Member;
  std::unique_ptr<platform::TFileStream> Stream;
  int64_t Left = 0;
  zip_error_t Error;
  std::string* FirstError = nullptr; // the system's text, for the caller
};

zip_int64_t fileSource(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<TFileSource*>(state);
  const auto fail = [&](int code, const std::string& text) -> zip_int64_t {
    vlzip::Api().error_set(&s->Error, code, 0);
    if (s->FirstError && s->FirstError->empty()) *s->FirstError = text;
    return -1;
  };
  switch (cmd) {
  case ZIP_SOURCE_OPEN:
    try {
      s->Stream =
          std::make_unique<platform::TFileStream>(s->Member.Path, platform::TFileStream::fmRead);
      if (!(s->Stream->Identity() == s->Member.Identity))
        return fail(ZIP_ER_CHANGED, s->Member.Path + " changed while it was packed");
    } catch (const std::exception& e) {
      return fail(ZIP_ER_OPEN, e.what());
    }
    s->Left = s->Member.Size;
    return 0;
  case ZIP_SOURCE_READ: {
    if (s->Left == 0) return 0;
    const size_t want = size_t(std::min<zip_uint64_t>(len, zip_uint64_t(s->Left)));
    size_t got = 0;
    try {
      got = s->Stream->Read(data, want);
    } catch (const std::exception& e) {
      return fail(ZIP_ER_READ, e.what());
    }
    if (got == 0) return fail(ZIP_ER_CHANGED, s->Member.Path + " changed while it was packed");
    s->Left -= int64_t(got);
    return zip_int64_t(got);
  }
  case ZIP_SOURCE_CLOSE:
    s->Stream.reset();
    return 0;
  case ZIP_SOURCE_STAT: {
    auto* st = static_cast<zip_stat_t*>(data);
    if (len < sizeof(*st)) return fail(ZIP_ER_INVAL, "stat");
    vlzip::Api().stat_init(st);
    st->size = zip_uint64_t(s->Member.Size);
    st->valid |= ZIP_STAT_SIZE;
    return sizeof(*st);
  }
  case ZIP_SOURCE_ERROR:
    return vlzip::Api().error_to_data(&s->Error, data, len);
  case ZIP_SOURCE_FREE:
    vlzip::Api().error_fini(&s->Error);
    delete s;
    return 0;
  default:
    return vlzip::Api().source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                   ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                   ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
  }
}

struct TProgressState {
  const std::function<bool(int64_t, int64_t)>* Progress;
  int64_t Total;
};

} // namespace

namespace {

// The locks of this process's packing folders, by folder. Never freed: a
// worker may still pack while the program ends, and the system drops the
// locks with the process anyway.
std::mutex PacksLock;
std::map<std::string, std::unique_ptr<platform::TLockFile>>& heldPacks() {
  static auto* held = new std::map<std::string, std::unique_ptr<platform::TLockFile>>();
  return *held;
}

} // namespace

std::string NewPackPath(const std::string& folder) {
  std::string name = lastPart(platform::AbsolutePath(folder));
  if (name.empty() || name == "." || name == ".." || name == "/") name = "folder";
  // Never through a link: what it points to is not ours to fill.
  const std::string base = join(platform::PrivateTempDir(), kPackFolder);
  platform::MakePrivateFolder(base);
  std::string lockError;
  for (int i = 0; i < 16; ++i) {
    const std::string dir = join(base, randomHex(8));
    std::error_code ec;
    if (!fs::create_directory(u8(dir), ec)) {
      if (ec) throw std::runtime_error("Cannot create folder " + dir + ": " + ec.message());
      continue;
    }
    // Another copy starting up may take the new folder for an abandoned one
    // before it is locked; it then removes it, and another name is tried.
    auto lock = std::make_unique<platform::TLockFile>(join(dir, kPackLock));
    try {
      if (!lock->TryLock()) continue;
    } catch (const std::runtime_error& e) {
      lockError = std::string(": ") + e.what();
      continue;
    }
    std::lock_guard<std::mutex> g(PacksLock);
    heldPacks()[dir] = std::move(lock);
    return join(dir, name + ".zip");
  }
  throw std::runtime_error("Cannot create a folder in " + base + lockError);
}

void RemovePackedFolder(const std::string& zipPath) {
  platform::RemoveFile(zipPath);
  const std::string dir = parentOf(zipPath);
  if (lastPart(parentOf(dir)) != kPackFolder) return;
  std::unique_ptr<platform::TLockFile> lock;
  {
    std::lock_guard<std::mutex> g(PacksLock);
    const auto it = heldPacks().find(dir);
    if (it != heldPacks().end()) {
      lock = std::move(it->second);
      heldPacks().erase(it);
    }
  }
  if (lock) lock->Unlock(); // removes the lock file
  std::error_code ec;
  fs::remove(u8(dir), ec); // only when empty
}

int RemoveAbandonedPacks(const std::string& packsFolder) {
  std::string base = packsFolder;
  std::vector<platform::TFolderEntry> list;
  try {
    if (base.empty()) base = join(platform::PrivateTempDir(), kPackFolder);
    // Only our own folder is looked into: a link there may point anywhere.
    if (!platform::IsOwnFolder(base)) return 0;
    list = platform::ListFolder(base);
  } catch (const std::exception&) {
    return 0;
  }
  int removed = 0;
  for (const platform::TFolderEntry& e : list) {
    if (e.Kind != platform::TFolderEntry::feFolder) continue;
    const std::string dir = join(base, e.Name), lockPath = join(dir, kPackLock);
    // Only what our own lock file marks: a regular file there (never a
    // link), that nobody holds. A folder without one was made a moment ago
    // by a copy that is about to lock it, or is none of ours.
    if (!platform::IsOwnFolder(dir) || platform::OwnFileSize(lockPath) < 0) continue;
    platform::TLockFile lock(lockPath);
    try {
      if (!lock.TryLock()) continue; // a running copy packs or sends from it
    } catch (const std::runtime_error&) {
      continue;
    }
    // Nobody uses it any more: what is in it (links as links), then the
    // lock, then the folder.
    try {
      for (const platform::TFolderEntry& inner : platform::ListFolder(dir))
        if (inner.Name != kPackLock) platform::RemoveTree(join(dir, inner.Name));
    } catch (const std::exception&) {
    }
    lock.Unlock();
    if (platform::RemoveTree(dir)) ++removed;
  }
  return removed;
}

uint64_t ExtractionReserve(uint64_t capacity) {
  // 1 GiB, or a tenth of a volume smaller than 10 GiB; at least 5 %, but
  // never more than 4 GiB: 5 % of a 2 TB disk would refuse a small folder
  // with a hundred gigabytes still free.
  constexpr uint64_t gib = uint64_t(1) << 30;
  return std::min(4 * gib, std::max(capacity / 20, std::min(gib, capacity / 10)));
}

TPackResult PackFolder(const std::string& folder, const std::string& zipPath,
                       const std::function<bool(int64_t, int64_t)>& progress) {
  TPackResult result;
  std::vector<TMember> members;
  // The folder itself may be a link the user chose; links inside it are
  // never followed.
  std::string top = folder;
  {
    std::error_code ec;
    const fs::path real = fs::canonical(u8(folder), ec);
    if (!ec) {
      const std::u8string r = real.u8string();
      top.assign(r.begin(), r.end());
    }
  }
  collect(top, "", members, result);

  int err = 0;
  zip_t* za = vlzip::Api().open(zipPath.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) {
    throw std::runtime_error("Cannot create " + zipPath + ": " + ZipErrorText(err));
  }
  std::string firstError;
  const auto failed = [&](const std::string& what) {
    const std::string text = firstError.empty() ? what : firstError;
    vlzip::Api().discard(za);
    platform::RemoveFile(zipPath);
    return std::runtime_error(text);
  };
  const auto add = [&](const std::string& name, zip_source_t* src, bool isDir,
                       uint32_t mode) -> bool {
    const zip_int64_t idx = isDir ? vlzip::Api().dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8)
                                  : vlzip::Api().file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      if (src) vlzip::Api().source_free(src);
      return false;
    }
    if (!isDir && vlzip::Api().set_file_compression(za, zip_uint64_t(idx), ZIP_CM_STORE, 0) != 0)
      return false;
    return vlzip::Api().file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                                     mode << 16) == 0;
  };

  const std::string marker = nlohmann::json{
      {"format", kMarkerFormat},
      {"version", kMarkerVersion},
      {"files", result.Files},
      {"folders", result.Folders},
      {"bytes", result.Bytes}}.dump();
  // libzip frees the copy; marker itself is gone before zip_close reads it.
  void* copy = std::malloc(marker.size());
  if (!copy) throw failed("Out of memory");
  std::memcpy(copy, marker.data(), marker.size());
  zip_source_t* ms = vlzip::Api().source_buffer(za, copy, marker.size(), 1);
  if (!ms) {
    std::free(copy);
    throw failed(vlzip::Api().strerror(za));
  }
  if (!add(SentFolderMarker, ms, false, 0100644)) throw failed(vlzip::Api().strerror(za));

  for (const TMember& m : members) {
    if (m.IsDir) {
      if (!add(m.Name, nullptr, true, 040755)) throw failed(vlzip::Api().strerror(za));
      continue;
    }
    auto* state = new TFileSource;
    state->Member = m;
    vlzip::Api().error_init(&state->Error);
    state->FirstError = &firstError;
    zip_error_t ze;
    vlzip::Api().error_init(&ze);
    zip_source_t* src = vlzip::Api().source_function_create(fileSource, state, &ze);
    vlzip::Api().error_fini(&ze);
    if (!src) {
      vlzip::Api().error_fini(&state->Error);
      delete state;
      throw failed("Out of memory");
    }
    if (!add(m.Name, src, false, m.Executable ? 0100755 : 0100644))
      throw failed(vlzip::Api().strerror(za));
  }

  TProgressState ps{&progress, result.Bytes};
  if (progress) {
    vlzip::Api().register_progress_callback_with_state(
        za, 0.01,
        [](zip_t*, double part, void* ud) {
          auto* p = static_cast<TProgressState*>(ud);
          (void)(*p->Progress)(int64_t(part * double(p->Total)), p->Total);
        },
        nullptr, &ps);
    vlzip::Api().register_cancel_callback_with_state(
        za,
        [](zip_t*, void* ud) -> int {
          auto* p = static_cast<TProgressState*>(ud);
          return (*p->Progress)(-1, p->Total) ? 0 : 1;
        },
        nullptr, &ps);
  }
  if (vlzip::Api().close(za) != 0) {
    const std::string why =
        vlzip::Api().error_code_zip(vlzip::Api().get_error(za)) == ZIP_ER_CANCELLED
            ? std::string("Cancelled")
            : (firstError.empty() ? vlzip::Api().strerror(za) : firstError);
    vlzip::Api().discard(za);
    platform::RemoveFile(zipPath);
    throw std::runtime_error(why);
  }
  return result;
}

// ---- reading ---------------------------------------------------------------

namespace {

bool hasMarker(zip_t* za) {
  const zip_int64_t idx = vlzip::Api().name_locate(za, SentFolderMarker, 0);
  if (idx < 0) return false;
  zip_stat_t st;
  if (vlzip::Api().stat_index(za, zip_uint64_t(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      st.size > kMaxMarkerBytes)
    return false;
  std::unique_ptr<zip_file_t, TZipFileClose> zf(vlzip::Api().fopen_index(za, zip_uint64_t(idx), 0));
  if (!zf) return false;
  std::string text(size_t(st.size), '\0');
  if (vlzip::Api().fread(zf.get(), text.data(), text.size()) != zip_int64_t(text.size()))
    return false;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() && j.value("format", "") == kMarkerFormat && j.contains("version") &&
         j["version"].is_number_integer() && j["version"].get<int64_t>() == kMarkerVersion;
}

} // namespace

bool IsSentFolder(const std::string& zipPath) {
  // Only a ".zip" is offered for extraction: any other file is left alone
  // unopened (this is asked for every finished receive).
  if (zipPath.size() < 4) return false;
  if (!EqualsIgnoreAsciiCase(std::string_view(zipPath).substr(zipPath.size() - 4), ".zip"))
    return false;
  try {
    int err = 0;
    std::unique_ptr<zip_t, TZipDiscard> za(vlzip::Api().open(zipPath.c_str(), ZIP_RDONLY, &err));
    return za && hasMarker(za.get());
  } catch (...) {
    return false;
  }
}

std::string ExtractSentFolder(const std::string& zipPath) {
  auto za = openForReading(zipPath);
  if (!hasMarker(za.get()))
    throw std::runtime_error(zipPath + " is not a folder sent with Velmora");
  const zip_int64_t count = vlzip::Api().get_num_entries(za.get(), 0);
  if (count < 0) throw std::runtime_error(vlzip::Api().strerror(za.get()));

  // Every entry is checked before the first byte is written.
  struct TItem {
    TZipEntry Entry;
    std::string Rel;
    zip_uint64_t Size = 0;
  };
  std::vector<TItem> items;
  std::set<std::string> files, folders;
  zip_uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    TItem it;
    it.Entry = CheckZipEntry(za.get(), zip_uint64_t(i), "archive");
    const TZipEntry& e = it.Entry;
    const auto refuse = [&](const char* why) {
      return std::runtime_error(std::string(why) + " in the archive: \"" + e.Name + "\"");
    };
    // Written by this program only with '/': a backslash is a separator to
    // Windows and part of a name elsewhere, so it means two different trees.
    if (e.Name.find('\\') != std::string::npos) throw refuse("Backslash in a name");
    if (e.Parts.empty()) continue; // "./"
    for (const std::string& p : e.Parts)
      if (const char* why = partProblem(p)) throw refuse(why);
    for (size_t k = 0; k < e.Parts.size(); ++k)
      it.Rel += (k ? "/" : "") + e.Parts[k];
    if (it.Rel.size() > kMaxPathBytes) throw refuse("Name too long");
    if (!e.IsDir && it.Rel == SentFolderMarker) continue;

    zip_stat_t st;
    if (vlzip::Api().stat_index(za.get(), e.Index, 0, &st) != 0)
      throw std::runtime_error(vlzip::Api().strerror(za.get()));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      throw refuse("Encrypted entry");
    if (!e.IsDir) {
      if (!(st.valid & ZIP_STAT_SIZE)) throw refuse("Entry without a size");
      it.Size = st.size;
      if (total + it.Size < total) throw refuse("Entry too large");
      total += it.Size;
    }
    // Every folder above an entry is a folder: a file may not hold that name.
    std::string prefix;
    for (size_t k = 0; k + 1 < e.Parts.size(); ++k) {
      prefix += (k ? "/" : "") + e.Parts[k];
      folders.insert(clashKey(prefix));
    }
    const std::string key = clashKey(it.Rel);
    if (e.IsDir) {
      folders.insert(key);
    } else if (!files.insert(key).second) {
      throw refuse("Duplicate name");
    }
    items.push_back(std::move(it));
  }
  for (const std::string& f : files)
    if (folders.count(f)) throw std::runtime_error("Duplicate name in the archive: \"" + f + "\"");

  const std::string parent = parentOf(platform::AbsolutePath(zipPath));
  std::string base = lastPart(zipPath);
  if (base.size() > 4 &&
      EqualsIgnoreAsciiCase(std::string_view(base).substr(base.size() - 4), ".zip"))
    base.resize(base.size() - 4);
  {
    std::error_code ec;
    const auto space = fs::space(u8(parent), ec);
    if (!ec) {
      // A compressed archive may unpack to far more than it takes itself:
      // what it would leave free must stay above the reserve.
      const uint64_t reserve = ExtractionReserve(space.capacity);
      if (total > space.available || space.available - total < reserve)
        throw std::runtime_error("Not enough space in " + parent + " for the folder: it needs " +
                                 sizeText(total) + ", " + sizeText(space.available) +
                                 " are free, and " + sizeText(reserve) + " of the volume's " +
                                 sizeText(space.capacity) + " are to stay free");
    }
  }

  // The staging folder lies beside the target, on the same volume, so that
  // the last step is one rename.
  std::string stage;
  for (int i = 0; i < 16 && stage.empty(); ++i) {
    const std::string candidate = join(parent, "." + base + ".extract-" + randomHex(4));
    std::error_code ec;
    if (fs::create_directory(u8(candidate), ec))
      stage = candidate;
    else if (ec)
      throw std::runtime_error("Cannot create folder " + candidate + ": " + ec.message());
  }
  if (stage.empty()) throw std::runtime_error("Cannot create a folder in " + parent);

  try {
    std::vector<char> buf(1 << 16);
    // Folders made so far: most files share theirs with the one before.
    std::set<std::string> made;
    const auto makeFolder = [&](const std::string& path) {
      if (made.insert(path).second) platform::MakeDirectories(path);
    };
    for (const TItem& it : items) {
      std::string target = stage;
      for (const std::string& p : it.Entry.Parts)
        target = join(target, p);
      if (it.Entry.IsDir) {
        makeFolder(target);
        continue;
      }
      makeFolder(parentOf(target));
      std::unique_ptr<zip_file_t, TZipFileClose> zf(
          vlzip::Api().fopen_index(za.get(), it.Entry.Index, 0));
      if (!zf) throw std::runtime_error(vlzip::Api().strerror(za.get()));
      platform::TFileStream out(target, platform::TFileStream::fmCreateNew);
      zip_uint64_t written = 0;
      for (;;) {
        // One byte more than the entry says may come, to see a longer one;
        // libzip checks the CRC when it reaches the end.
        const zip_uint64_t room = it.Size - written + 1;
        const zip_int64_t n = vlzip::Api().fread(zf.get(), buf.data(),
                                                 size_t(std::min<zip_uint64_t>(buf.size(), room)));
        if (n < 0)
          throw std::runtime_error(std::string(vlzip::Api().file_strerror(zf.get())) +
                                   " in the archive: \"" + it.Entry.Name + "\"");
        if (n == 0) break;
        written += zip_uint64_t(n);
        if (written > it.Size) break;
        out.Write(buf.data(), size_t(n));
      }
      if (written != it.Size)
        throw std::runtime_error("Size does not match the entry in the archive: \"" +
                                 it.Entry.Name + "\"");
      out.Close();
      // Keep the executable bits where the file may be read.
      if ((it.Entry.Mode & 0111) && platform::KeepsPermissionBits()) {
        std::error_code ec;
        const fs::perms p = fs::status(u8(target), ec).permissions();
        fs::perms x = fs::perms::none;
        if ((p & fs::perms::owner_read) != fs::perms::none) x |= fs::perms::owner_exec;
        if ((p & fs::perms::group_read) != fs::perms::none) x |= fs::perms::group_exec;
        if ((p & fs::perms::others_read) != fs::perms::none) x |= fs::perms::others_exec;
        if (!ec) fs::permissions(u8(target), x, fs::perm_options::add, ec);
      }
    }
    for (int n = 0; n < kMaxNameTries; ++n) {
      const std::string target =
          join(parent, n == 0 ? base : base + " (" + std::to_string(n) + ")");
      if (platform::RenameFile(stage, target, false)) return target;
    }
    throw std::runtime_error("No free name for " + join(parent, base));
  } catch (...) {
    std::error_code ec;
    fs::remove_all(u8(stage), ec); // never follows a link
    throw;
  }
}
