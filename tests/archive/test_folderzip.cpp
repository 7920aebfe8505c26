// Sent folders: packing a tree, reading it back, and refusing archives that
// would write outside their folder or lie about what they hold. Hostile
// archives are written byte by byte here, since libzip will not make them.

#include "archive/folderzip.h"

#include "platform/lockfile.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

fs::path u8(const std::string& s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}
std::string s8(const fs::path& p) {
  const std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}

uint32_t crc32(const std::string& data);
// Short contents as they are, long ones by size and checksum.
std::string summary(const std::string& data) {
  if (data.size() <= 64) return data;
  return std::to_string(data.size()) + " bytes, crc " + std::to_string(crc32(data));
}

// Every name below folder ('/'-separated, folders ending in '/') with the
// contents of its files.
std::map<std::string, std::string> treeOf(const std::string& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(u8(folder))) {
    const std::string rel = s8(e.path().lexically_relative(u8(folder)));
    if (fs::is_symlink(e.symlink_status()))
      tree[rel] = "<link>";
    else if (e.is_directory())
      tree[rel + "/"] = "";
    else
      tree[rel] = summary(vltest::ReadFile(s8(e.path())));
  }
  return tree;
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(u8(folder)))
    names.push_back(s8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// ---- a ZIP written by hand -------------------------------------------------

uint32_t crc32(const std::string& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

struct TRawEntry {
  std::string Name;
  std::string Data;
  uint32_t UnixMode = 0100644;
  int64_t DeclaredSize = -1;   // what both headers say, when not the data's size
  int64_t DeclaredStored = -1; // the stored size the headers say
  uint16_t Method = 0;         // stored; 8: Data is deflated
};

std::string rawZip(const std::vector<TRawEntry>& entries) {
  const auto le = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      s += char((v >> (8 * i)) & 0xFF);
  };
  std::string out, central;
  for (const TRawEntry& e : entries) {
    const uint32_t crc = crc32(e.Data);
    const uint64_t size = e.DeclaredSize < 0 ? e.Data.size() : uint64_t(e.DeclaredSize);
    const uint64_t stored = e.DeclaredStored < 0 ? size : uint64_t(e.DeclaredStored);
    const uint64_t offset = out.size();
    // Sizes from 4 GiB on go into a ZIP64 field of both headers.
    const bool zip64 = size >= 0xFFFFFFFFu || stored >= 0xFFFFFFFFu;
    std::string extra;
    if (zip64) {
      le(extra, 0x0001, 2);
      le(extra, 16, 2);
      le(extra, size, 8);
      le(extra, stored, 8);
    }
    const int version = zip64 ? 45 : 20;
    le(out, 0x04034b50, 4);
    le(out, version, 2);
    le(out, 0x0800, 2); // UTF-8 names
    le(out, e.Method, 2);
    le(out, 0, 4); // time, date
    le(out, crc, 4);
    le(out, zip64 ? 0xFFFFFFFFu : stored, 4);
    le(out, zip64 ? 0xFFFFFFFFu : size, 4);
    le(out, e.Name.size(), 2);
    le(out, extra.size(), 2);
    out += e.Name + extra + e.Data;

    le(central, 0x02014b50, 4);
    le(central, (3 << 8) | version, 2); // made on Unix
    le(central, version, 2);
    le(central, 0x0800, 2);
    le(central, e.Method, 2);
    le(central, 0, 4);
    le(central, crc, 4);
    le(central, zip64 ? 0xFFFFFFFFu : stored, 4);
    le(central, zip64 ? 0xFFFFFFFFu : size, 4);
    le(central, e.Name.size(), 2);
    le(central, extra.size(), 2);
    le(central, 0, 2); // comment
    le(central, 0, 2); // disk
    le(central, 0, 2); // internal attributes
    le(central, uint64_t(e.UnixMode) << 16, 4);
    le(central, offset, 4);
    central += e.Name + extra;
  }
  const uint64_t cdOffset = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, cdOffset, 4);
  le(out, 0, 2);
  return out;
}

const TRawEntry kMarker{SentFolderMarker, R"({"format":"velmora-folder","version":1})"};

// ---- round trip ------------------------------------------------------------

class FolderZip : public ::testing::Test {
protected:
  std::string src() const { return Dir.File("Fotos Grün"); }
  void makeTree() {
    fs::create_directories(u8(Dir.File("Fotos Grün/a/b/c")));
    fs::create_directories(u8(Dir.File("Fotos Grün/leer")));
    vltest::WriteFile(Dir.File("Fotos Grün/top.txt"), "top");
    vltest::WriteFile(Dir.File("Fotos Grün/a/b/c/deep.bin"), std::string(200000, '\x7f') + "end");
    vltest::WriteFile(Dir.File("Fotos Grün/a/Ωμέγα 日本.txt"), "unicode");
    vltest::WriteFile(Dir.File("Fotos Grün/a/empty"), "");
  }
  vltest::TTempDir Dir;
};

TEST_F(FolderZip, RoundTripKeepsTheTreeAndSkipsLinks) {
  makeTree();
  const bool links = vltest::CanMakeLinks(Dir.Path());
  if (links) {
    // The folder chosen may itself be a link: that one is followed.
    fs::create_directory_symlink(u8(src()), u8(Dir.File("chosen")));
    const TPackResult viaLink = PackFolder(Dir.File("chosen"), Dir.File("via-link.zip"));
    EXPECT_EQ(viaLink.Files, 4);
    EXPECT_EQ(viaLink.LinksSkipped, 0);
    vltest::WriteFile(Dir.File("outside"), "secret");
    fs::create_symlink(u8(Dir.File("outside")), u8(Dir.File("Fotos Grün/a/link")));
    fs::create_directory_symlink(u8(Dir.Path()), u8(Dir.File("Fotos Grün/loop")));
  }
  const std::string zip = Dir.File("out/Fotos Grün.zip");
  fs::create_directories(u8(Dir.File("out")));
  const TPackResult r = PackFolder(src(), zip);
  EXPECT_EQ(r.Files, 4);
  EXPECT_EQ(r.Folders, 4); // a, a/b, a/b/c, leer
  EXPECT_EQ(r.Bytes, 3 + 200003 + 7 + 0);
  EXPECT_EQ(r.LinksSkipped, links ? 2 : 0);
  if (links) {
    EXPECT_EQ(r.Skipped, (std::vector<std::string>{"a/link", "loop"}));
  }

  // Stored, not compressed: about the size of what it holds.
  EXPECT_LT(platform::FileSize(zip), r.Bytes + 4096);
  EXPECT_GT(platform::FileSize(zip), r.Bytes);
  ASSERT_TRUE(IsSentFolder(zip));

  auto expected = treeOf(src());
  expected.erase("a/link");
  expected.erase("loop");
  const std::string out = ExtractSentFolder(zip);
  EXPECT_EQ(out, Dir.File("out/Fotos Grün"));
  EXPECT_EQ(treeOf(out), expected);
  // Never over what is there: the second one gets a name of its own.
  EXPECT_EQ(ExtractSentFolder(zip), Dir.File("out/Fotos Grün (1)"));
  EXPECT_EQ(treeOf(Dir.File("out/Fotos Grün (1)")), expected);
  EXPECT_EQ(namesIn(Dir.File("out")),
            (std::vector<std::string>{"Fotos Grün", "Fotos Grün (1)", "Fotos Grün.zip"}));
}

#ifndef _WIN32 // (no execute bits there)
TEST_F(FolderZip, ExecutableBitsTravel) {
  makeTree();
  vltest::WriteFile(src() + "/run.sh", "#!/bin/sh\n");
  fs::permissions(src() + "/run.sh", fs::perms(0750), fs::perm_options::replace);
  PackFolder(src(), Dir.File("f.zip"));
  const std::string out = ExtractSentFolder(Dir.File("f.zip"));
  const auto perms = [](const std::string& p) { return fs::status(p).permissions(); };
  EXPECT_NE(perms(out + "/run.sh") & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms(out + "/top.txt") & fs::perms::owner_exec, fs::perms::none);
}
#endif

TEST_F(FolderZip, PackFailuresLeaveNoFile) {
  makeTree();
  EXPECT_THROW(PackFolder(Dir.File("missing"), Dir.File("m.zip")), std::runtime_error);
  EXPECT_FALSE(platform::EntryExists(Dir.File("m.zip")));
  // Never over an existing file.
  vltest::WriteFile(Dir.File("taken.zip"), "mine");
  EXPECT_THROW(PackFolder(src(), Dir.File("taken.zip")), std::runtime_error);
  EXPECT_EQ(vltest::ReadFile(Dir.File("taken.zip")), "mine");
  // Cancelled from the progress callback.
  try {
    PackFolder(src(), Dir.File("c.zip"), [](int64_t, int64_t) { return false; });
    ADD_FAILURE() << "not cancelled";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cancelled");
  }
  EXPECT_FALSE(platform::EntryExists(Dir.File("c.zip")));
}

#ifndef _WIN32 // (such names cannot be made there)
TEST_F(FolderZip, NamesOtherSystemsCannotHoldAreLeftOutAndListed) {
  makeTree();
  for (const char* name : {"10:30 notes.txt", "back\\slash", "bell\x07"})
    vltest::WriteFile(src() + "/a/" + name, "x");
  const TPackResult r = PackFolder(src(), Dir.File("f.zip"));
  EXPECT_EQ(r.Files, 4);
  EXPECT_EQ(r.Skipped,
            (std::vector<std::string>{"a/10:30 notes.txt", "a/back\\slash", "a/bell\x07"}));
  const std::string out = ExtractSentFolder(Dir.File("f.zip"));
  EXPECT_EQ(treeOf(out).count("a/empty"), 1u);
}
#endif

TEST(SentFolder, NamesWindowsCannotHoldAreRefusedThere) {
  const struct {
    const char* Name;
    std::vector<TRawEntry> Entries;
  } cases[] = {
      {"device name", {{"CON", "x"}}},
      {"device name with an extension", {{"d/lpt1.txt", "x"}}},
      {"reserved character", {{"what?.txt", "x"}}},
      {"trailing dot", {{"name.", "x"}}},
      {"trailing space", {{"dir /f", "x"}}},
      {"names equal but for case", {{"Read.me", "1"}, {"READ.ME", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vltest::TTempDir dir;
    std::vector<TRawEntry> entries{kMarker};
    entries.insert(entries.end(), c.Entries.begin(), c.Entries.end());
    vltest::WriteFile(dir.File("w.zip"), rawZip(entries));
#ifdef _WIN32
    EXPECT_THROW(ExtractSentFolder(dir.File("w.zip")), std::runtime_error);
    EXPECT_EQ(namesIn(dir.Path()), std::vector<std::string>{"w.zip"});
#else
    // Elsewhere they are ordinary names.
    EXPECT_NO_THROW(ExtractSentFolder(dir.File("w.zip")));
#endif
  }
}

TEST(PackPath, NamedAfterTheFolderInAFolderOfItsOwn) {
  vltest::TTempDir dir;
  const std::string a = NewPackPath(dir.File("My Folder") + platform::PathSeparator());
  const std::string b = NewPackPath(dir.File("My Folder"));
  EXPECT_EQ(s8(u8(a).filename()), "My Folder.zip");
  EXPECT_NE(s8(u8(a).parent_path()), s8(u8(b).parent_path()));
  EXPECT_EQ(s8(u8(a).parent_path().parent_path()),
            s8(u8(platform::PrivateTempDir()) / "velmora-folders"));
  vltest::WriteFile(a, "zip");
  RemovePackedFolder(a);
  RemovePackedFolder(b);
  EXPECT_FALSE(fs::exists(u8(a).parent_path()));
  EXPECT_FALSE(fs::exists(u8(b).parent_path()));
}

// At start, packing folders that no process holds locked go with what is in
// them; one a running copy holds stays, and so does one without our lock
// file, however old (being made just now, or none of ours).
TEST(PackPath, AbandonedPackingFoldersAreRemoved) {
  vltest::TTempDir packs;
  const auto folder = [&](const std::string& name, bool lockFile) {
    fs::create_directories(u8(packs.File(name)));
    vltest::WriteFile(packs.File(name + "/" + name + ".zip"), "zip");
    if (lockFile) vltest::WriteFile(packs.File(name + "/velmora.lock"), "4242\n");
    return packs.File(name);
  };
  folder("crashed", true); // its process died: the lock file is left, unlocked
  const std::string running = folder("running", true);
  platform::TLockFile held(running + "/velmora.lock");
  ASSERT_TRUE(held.TryLock());
  folder("fresh", false);
  const std::string old = folder("old", false);
  std::error_code dated;
  fs::last_write_time(u8(old), fs::file_time_type::clock::now() - std::chrono::hours(48), dated);
  vltest::WriteFile(packs.File("stray.zip"), "not a packing folder");

  EXPECT_EQ(RemoveAbandonedPacks(packs.Path()), 1);
  EXPECT_EQ(namesIn(packs.Path()),
            (std::vector<std::string>{"fresh", "old", "running", "stray.zip"}));
  EXPECT_TRUE(fs::exists(u8(running + "/running.zip")));

  // This process's own packing folder is held from the moment it is named.
  const std::string zip = NewPackPath(packs.File("My Folder"));
  const std::string dir = s8(u8(zip).parent_path());
  platform::TLockFile other(dir + "/velmora.lock");
  EXPECT_FALSE(other.TryLock());
  RemovePackedFolder(zip);
  EXPECT_FALSE(fs::exists(u8(dir)));
}

// The packing folder is a folder of this user's: when it is a link, the
// start-up cleanup looks nowhere and nothing is packed through it; links in
// an abandoned packing folder, and a lock file that is a link, are never
// followed.
TEST(PackPath, LinksAreNeverFollowed) {
  vltest::TTempDir dir;
  if (!vltest::CanMakeLinks(dir.Path())) GTEST_SKIP() << vltest::NoLinksHere;
  // The user's own folders, which a link may point to.
  const auto userFolder = [&](const std::string& name, bool lockFile) {
    fs::create_directories(u8(dir.File("home/" + name)));
    vltest::WriteFile(dir.File("home/" + name + "/chapter.txt"), "keep me");
    if (lockFile) vltest::WriteFile(dir.File("home/" + name + "/velmora.lock"), "");
  };
  userFolder("thesis", false);
  userFolder("locked", true);
  std::error_code ec;
  fs::last_write_time(u8(dir.File("home/thesis")),
                      fs::file_time_type::clock::now() - std::chrono::hours(48), ec);
  const auto home = [&] {
    return std::vector<std::string>{vltest::ReadFile(dir.File("home/thesis/chapter.txt")),
                                    vltest::ReadFile(dir.File("home/locked/chapter.txt"))};
  };
  const std::vector<std::string> untouched{"keep me", "keep me"};

  // The private temporary folder of this test, with velmora-folders a link.
  fs::create_directories(u8(dir.File("run")));
  const std::string savedRuntime = platform::GetEnv("XDG_RUNTIME_DIR");
  platform::SetEnv("XDG_RUNTIME_DIR", dir.File("run"));
  const std::string packs = platform::PrivateTempDir() + "/velmora-folders";
  fs::create_directory_symlink(u8(dir.File("home")), u8(packs));
  EXPECT_EQ(RemoveAbandonedPacks(), 0);
  EXPECT_EQ(RemoveAbandonedPacks(packs), 0);
  EXPECT_THROW(NewPackPath(dir.File("Photos")), std::runtime_error);
  EXPECT_EQ(namesIn(dir.File("home")), (std::vector<std::string>{"locked", "thesis"}));
  EXPECT_EQ(home(), untouched);

  // A real packing folder: an abandoned pack with links inside goes, the
  // links as links; a pack whose lock file is a link stays.
  fs::remove(u8(packs));
  const std::string zip = NewPackPath(dir.File("Photos"));
  const std::string mine = s8(u8(zip).parent_path());
  EXPECT_EQ(s8(u8(mine).parent_path()), packs);
  fs::create_directories(u8(packs + "/crashed"));
  vltest::WriteFile(packs + "/crashed/velmora.lock", "4242\n");
  fs::create_directory_symlink(u8(dir.File("home/thesis")), u8(packs + "/crashed/to-folder"));
  fs::create_symlink(u8(dir.File("home/locked/chapter.txt")), u8(packs + "/crashed/to-file"));
  fs::create_directories(u8(packs + "/crashed/sub"));
  fs::create_directory_symlink(u8(dir.File("home/locked")), u8(packs + "/crashed/sub/deeper"));
  fs::create_directories(u8(packs + "/linked-lock"));
  fs::create_symlink(u8(dir.File("home/locked/velmora.lock")),
                     u8(packs + "/linked-lock/velmora.lock"));
  EXPECT_EQ(RemoveAbandonedPacks(), 1);
  EXPECT_EQ(namesIn(packs), (std::vector<std::string>{s8(u8(mine).filename()), "linked-lock"}));
  EXPECT_EQ(namesIn(dir.File("home")), (std::vector<std::string>{"locked", "thesis"}));
  EXPECT_EQ(namesIn(dir.File("home/thesis")), std::vector<std::string>{"chapter.txt"});
  EXPECT_EQ(namesIn(dir.File("home/locked")),
            (std::vector<std::string>{"chapter.txt", "velmora.lock"}));
  EXPECT_EQ(home(), untouched);
  RemovePackedFolder(zip);
  fs::remove_all(u8(packs + "/linked-lock"));
  if (savedRuntime.empty())
    platform::UnsetEnv("XDG_RUNTIME_DIR");
  else
    platform::SetEnv("XDG_RUNTIME_DIR", savedRuntime);
}

// ---- what is offered, what is refused ----------------------------------------

TEST(SentFolder, OnlyAMarkedArchiveIsOne) {
  vltest::TTempDir dir;
  const struct {
    const char* Name;
    std::string Bytes;
    bool Sent;
  } cases[] = {
      {"marked", rawZip({kMarker, {"a.txt", "x"}}), true},
      {"ordinary zip", rawZip({{"a.txt", "x"}, {"b/", "", 040755}}), false},
      {"marker of another version",
       rawZip({{SentFolderMarker, R"({"format":"velmora-folder","version":2})"}}), false},
      {"marker that is no JSON", rawZip({{SentFolderMarker, "{"}}), false},
      {"marker in a subfolder", rawZip({{std::string("x/") + SentFolderMarker, kMarker.Data}}),
       false},
      {"not a zip", std::string(300, 'z'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string zip = dir.File(std::string(c.Name) + ".zip");
    vltest::WriteFile(zip, c.Bytes);
    EXPECT_EQ(IsSentFolder(zip), c.Sent);
    if (!c.Sent) {
      EXPECT_THROW(ExtractSentFolder(zip), std::runtime_error);
    }
  }
  EXPECT_FALSE(IsSentFolder(dir.File("missing.zip")));
  // The name decides first: a marked archive under another name is a file.
  vltest::WriteFile(dir.File("marked.bin"), vltest::ReadFile(dir.File("marked.zip")));
  EXPECT_FALSE(IsSentFolder(dir.File("marked.bin")));
  vltest::WriteFile(dir.File("MARKED.ZIP"), vltest::ReadFile(dir.File("marked.zip")));
  EXPECT_TRUE(IsSentFolder(dir.File("MARKED.ZIP")));
  // The folder is named without the extension, whatever its case.
  EXPECT_EQ(ExtractSentFolder(dir.File("MARKED.ZIP")), dir.File("MARKED"));
}

TEST(SentFolder, HostileArchivesAreRefusedAndLeaveNothing) {
  const struct {
    const char* Name;
    std::vector<TRawEntry> Entries;
    const char* Error; // the start of the message
  } cases[] = {
      {"zip slip", {{"ok.txt", "x"}, {"../x", "evil"}}, "Path leaving"},
      {"zip slip deeper", {{"a/../../x", "evil"}}, "Path leaving"},
      {"absolute", {{"/tmp/x", "evil"}}, "Absolute path"},
      {"drive letter", {{"C:/x", "evil"}}, "Drive letter"},
      {"backslash", {{"a\\x", "evil"}}, "Backslash in a name"},
      {"backslash slip", {{"a\\..\\..\\x", "evil"}}, "Path leaving"},
      {"symbolic link", {{"ok.txt", "x"}, {"l", "/etc/passwd", 0120777}}, "Symbolic link"},
      {"fifo", {{"p", "", 0010644}}, "Special file"},
      {"duplicate file", {{"a/f", "one"}, {"a/f", "two"}}, "File already exists"},
      {"file where a folder goes", {{"a", "file"}, {"a/f", "x"}}, "Duplicate name"},
      {"size lie, shorter", {{"f", "0123456789", 0100644, 3}}, ""},
      {"size lie, longer", {{"f", "012", 0100644, 10, 3}}, "Zip archive inconsistent"},
      {"name too long", {{std::string(256, 'n'), "x"}}, "Name too long"},
      // libzip itself refuses names flagged UTF-8 that are not.
      {"not UTF-8", {{"caf\xe9", "x"}}, "Zip archive inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    vltest::TTempDir dir;
    std::vector<TRawEntry> entries{kMarker};
    entries.insert(entries.end(), c.Entries.begin(), c.Entries.end());
    const std::string zip = dir.File("in/bad.zip");
    fs::create_directories(u8(dir.File("in")));
    vltest::WriteFile(zip, rawZip(entries));
    try {
      ExtractSentFolder(zip);
      ADD_FAILURE() << "extracted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.Error, 0), 0u) << e.what();
    }
    // Nothing beside the archive, nothing above it.
    EXPECT_EQ(namesIn(dir.File("in")), std::vector<std::string>{"bad.zip"});
    EXPECT_EQ(namesIn(dir.Path()), std::vector<std::string>{"in"});
  }
}

// A small archive that says it unpacks to nearly all the free space is
// refused before anything is written, with the sizes in its text: extraction
// leaves a reserve of the volume free.
TEST(SentFolder, ExtractionLeavesFreeSpace) {
  constexpr uint64_t MiB = uint64_t(1) << 20, GiB = uint64_t(1) << 30;
  // 60 MiB do not fit on an empty 64 MiB volume; big volumes keep at least
  // 1 GiB and 5 %, and none more than 4 GiB.
  EXPECT_GT(ExtractionReserve(64 * MiB), 4 * MiB);
  EXPECT_LT(ExtractionReserve(64 * MiB), 16 * MiB);
  EXPECT_EQ(ExtractionReserve(20 * GiB), 1 * GiB);
  EXPECT_EQ(ExtractionReserve(60 * GiB), 3 * GiB);
  EXPECT_EQ(ExtractionReserve(1000 * GiB), 4 * GiB);

  vltest::TTempDir dir;
  fs::create_directories(u8(dir.File("in")));
  const fs::space_info space = fs::space(u8(dir.File("in")));
  // Less than the free space (so more than the reserve allows), whatever
  // the volume: half the reserve short of the free space, or half of that.
  const uint64_t half = ExtractionReserve(space.capacity) / 2;
  const uint64_t declared =
      space.available > half ? space.available - half : std::max<uint64_t>(space.available / 2, 1);
  // An empty deflated stream that claims the whole size.
  const std::string zip = dir.File("in/bomb.zip");
  vltest::WriteFile(
      zip,
      rawZip({kMarker, {"big.bin", std::string("\x03\x00", 2), 0100644, int64_t(declared), 2, 8}}));
  ASSERT_TRUE(IsSentFolder(zip));
  try {
    ExtractSentFolder(zip);
    ADD_FAILURE() << "extracted";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Not enough space in ", 0), 0u) << text;
    EXPECT_NE(text.find(" to stay free"), std::string::npos) << text;
  }
  EXPECT_EQ(namesIn(dir.File("in")), std::vector<std::string>{"bomb.zip"});
}

TEST(SentFolder, ForeignArchiveWithFolderEntriesAndDotParts) {
  vltest::TTempDir dir;
  const std::string zip = dir.File("pack.zip");
  vltest::WriteFile(zip, rawZip({kMarker, {"./d/", "", 040755}, {"d/./f", "x"}, {"e/g", "y"}}));
  const std::string out = ExtractSentFolder(zip);
  EXPECT_EQ(treeOf(out), (std::map<std::string, std::string>{
                             {"d/", ""}, {"d/f", "x"}, {"e/", ""}, {"e/g", "y"}}));
}

} // namespace
