// The message vocabulary against its reference, docs/protocol.md: every
// message built through common/protocol.h has the members of its table, in
// their order, with their JSON types and fixed values, and the readers give
// the documented defaults. The document is compiled in (protocoldoc.cpp is
// generated from it), so a change to either side shows here.

#include "common/protocol.h"
#include "trust/announce.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Compares the protocol code with its document in both directions. The markdown is parsed once
// into rows per section; cases() builds a full and a bare example of each message, and readers()
// pairs single members with the function that reads them. The section name ties the three
// together, so it must be spelled the same in the heading, the case and the reader. The remaining
// tests check rules with tables of their own and do not use the document.
extern const char ProtocolDoc[];

namespace {

// One table row. The order of the fields matters, as memberTables fills them by position. Missing
// keeps its backticks, because documentedDefault finds the literal by them.
struct TRow {
  std::string Member, Type, Value, Sent, Ext, Missing;
};

std::string trim(const std::string& s) {
  // A cell of blanks only gives npos here and must return early, since substr would throw on it.
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string unquote(const std::string& cell) {
  std::string out;
  for (char c : cell)
    if (c != '`') out += c;
  return out;
}

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // Starts at 1 to skip the leading bar. A cell is stored only when its closing bar is met, so "|
  // a | b |" gives "a" and "b", while "| a | b" gives just "a".
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '|') {
      out.push_back(trim(cur));
      cur.clear();
    } else {
      cur += line[i];
    }
  }
  return out;
}

// The member tables of the document by section heading (backticks removed):
// a table whose first column is "member".
std::map<std::string, std::vector<TRow>> memberTables(const std::string& doc) {
  std::map<std::string, std::vector<TRow>> out;
  std::istringstream in(doc);
  std::string line, section;
  std::vector<std::string> header;
  bool inTable = false;
  while (std::getline(in, line)) {
    // Only third-level headings name a section. Other headings merely end a table, and what
    // follows still belongs to the last section.
    if (line.rfind("### ", 0) == 0) {
      section = unquote(trim(line.substr(4)));
      inTable = false;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      inTable = false;
      continue;
    }
    const std::vector<std::string> c = cells(line);
    // The first row after a line without a bar is the header, so a blank line between two tables
    // is what makes the second one start afresh.
    if (!inTable) {
      inTable = true;
      header = c;
      continue;
    }
    // Skips the rows of tables of other kinds and the dashes under the header.
    if (header.empty() || header[0] != "member" || c.empty() || c[0].rfind("---", 0) == 0) continue;
    // Cells are looked up by column name, so columns after the first may move or be added. A
    // column the table lacks reads as an empty string.
    std::map<std::string, std::string> byName;
    for (size_t i = 0; i < header.size() && i < c.size(); ++i)
      byName[header[i]] = c[i];
    // Rows are appended, so two member tables under one heading count as a single list.
    out[section].push_back(TRow{unquote(byName["member"]), byName["type"], unquote(byName["value"]),
                                byName["sent"], byName["ext"], byName["missing"]});
  }
  return out;
}

const std::map<std::string, std::vector<TRow>>& docTables() {
  // Parsed on first use and then kept for the whole run, so iterators and row pointers taken from
  // it stay valid in the tests.
  static const auto tables = memberTables(ProtocolDoc);
  return tables;
}

std::string jsonType(const TJson& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  return "null";
}

// Gives the names in the order TJson iterates them, which is compared with the order of the
// table's rows.
std::vector<std::string> keys(const TJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it)
    out.push_back(it.key());
  return out;
}

const proto::TSender Me{"a6c6d1f0-5d2b-4d57-9d0e-6c1c1f3e4a10", "Ana", "DESK-7", 7250, 1};
const std::string Fid = "0f6b7a54-2c8e-4f1a-b9a7-3d2e1c0b9a88";
// 64 lowercase hexadecimal digits, the form ReadFileAccept takes; the resume test spoils it in
// several ways.
const std::string Digest(64, 'a');

// Each documented message, built with every member it may carry (Full) and
// with only those always sent (Bare).
struct TCase {
  std::string Section;
  // Where a message has no optional members, both are built by the same call.
  TJson Full, Bare;
};

// An announce as a copy with a key sends it.
TJson signedAnnounce() {
  TJson j = proto::BuildPresenceDatagram(proto::Announce, Me, true);
  // Adds the signature's members to j itself. As this is the Full announce, each of them needs a
  // row in the table, in the same order.
  trust::SignDatagram(j, trust::TIdentity::Generate(Me.Id), 1700000000000);
  return j;
}

std::vector<TCase> cases() {
  using namespace proto;
  // Without a key, for the Bare case; the Full one passes 32 bytes and a nonzero number as well.
  const TJson presence = BuildRelayPresence("Ana", "DESK-7", 2, "office");
  return {
      {"announce", signedAnnounce(), BuildPresenceDatagram(Announce, Me, false)},
      {"reach", BuildReach(Me, Fid, 7251), BuildReach(Me, Fid, 7251)},
      {"ping", BuildPing(Me), BuildPing(Me)},
      {"msg", BuildText(Me, Fid, "hello", true), BuildText(Me, Fid, "", false)},
      {"fileoffer", BuildFileOffer(Me, Fid, "a.txt", 5), BuildFileOffer(Me, Fid, "a.txt", 5)},
      {"fileaccept", BuildFileAccept(Me, Fid, 4096, Digest), BuildFileAccept(Me, Fid)},
      {"filedecline", BuildFileDecline(Me, Fid), BuildFileDecline(Me, Fid)},
      {"filecancel", BuildFileCancel(Me, Fid), BuildFileCancel(Me, Fid)},
      {"filecancel (lost)", BuildLostCancel(Fid), BuildLostCancel(Fid)},
      {"fileretry", BuildFileRetry(Me, Fid), BuildFileRetry(Me, Fid)},
      {"fileretry (refused)", BuildFileRetryRefused(Me, Fid, refusal::Unknown),
       BuildFileRetryRefused(Me, Fid, refusal::Gone)},
      {"filedata", BuildFileData(Me, Fid, 10, 4), BuildFileData(Me, Fid, 10)},
      {"fileack", BuildFileAck(Fid, false, "Disk full"), BuildFileAck(Fid, true, "ignored")},
      {"relay presence",
       BuildPollBody(BuildRelayPresence("Ana", "DESK-7", 2, "office", std::string(32, 'k')), 9),
       BuildPollBody(presence, 0)},
      {"relay send", BuildRelaySend(Fid, BuildPing(Me)), BuildRelaySend(Fid, BuildPing(Me))},
  };
}

TEST(Protocol, EveryMessageHasTheMembersOfItsTable) {
  const auto& tables = docTables();
  // Collects the sections that were built, for the check at the end that no table is left over.
  std::set<std::string> covered;
  for (const TCase& c : cases()) {
    SCOPED_TRACE(c.Section);
    covered.insert(c.Section);
    const auto it = tables.find(c.Section);
    // Ends the whole test, not just this case, because the iterator is used right below.
    ASSERT_NE(it, tables.end()) << "no member table in docs/protocol.md";
    std::vector<std::string> all, always;
    for (const TRow& r : it->second) {
      all.push_back(r.Member);
      // Only the exact word "always" counts; with any other text the member is expected in Full
      // and not in Bare.
      if (r.Sent == "always") always.push_back(r.Member);
      EXPECT_TRUE(r.Ext == "yes" || r.Ext == "no") << r.Member << ": ext is " << r.Ext;
    }
    // Comparing whole lists catches a missing member, an extra one and a changed order alike.
    EXPECT_EQ(keys(c.Full), all) << DumpJson(c.Full);
    EXPECT_EQ(keys(c.Bare), always) << DumpJson(c.Bare);
    for (const TRow& r : it->second) {
      for (const TJson* built : {&c.Full, &c.Bare}) {
        const auto m = built->find(r.Member);
        // An optional member is absent from Bare, and the lists above have already judged that.
        if (m == built->end()) continue;
        EXPECT_EQ(jsonType(*m), r.Type) << r.Member;
        // An empty value cell means the member has no fixed value, so only its type is checked.
        if (r.Value.empty()) continue;
        TJson fixed;
        // The cell is read as JSON, so a fixed string must keep its double quotes in the document;
        // only the backticks were removed.
        ASSERT_TRUE(ParseJson(r.Value, fixed)) << r.Member << ": value " << r.Value;
        EXPECT_EQ(*m, fixed) << r.Member;
      }
    }
  }
  // Nothing documented that no builder makes.
  for (const auto& [section, rows] : tables)
    EXPECT_TRUE(covered.count(section))
        << "docs/protocol.md's \"" << section << "\" is built by nothing in this test";
}

TEST(Protocol, PresenceDatagramsDifferOnlyInType) {
  const TJson announce = proto::BuildPresenceDatagram(proto::Announce, Me, false);
  for (const char* type : {proto::Depart, proto::Probe}) {
    TJson other = proto::BuildPresenceDatagram(type, Me, false);
    EXPECT_EQ(proto::TypeOf(other), type);
    // With the type made equal, comparing the whole objects shows that no other member differs.
    other[proto::key::Type] = proto::Announce;
    EXPECT_EQ(other, announce);
  }
}

// A reader of one member, as a JSON value.
struct TReader {
  std::string Section, Member;
  // Wrapping each result in TJson lets strings, numbers and booleans share one table and be
  // compared directly with the document's literals.
  std::function<TJson(const TJson&)> Read;
};

// Each entry reads the whole message and picks one field, so a reader is tested together with all
// the other members present.
std::vector<TReader> readers() {
  using namespace proto;
  return {
      {"announce", "status", [](const TJson& j) { return TJson(ReadPresenceDatagram(j).Status); }},
      {"announce", "reply", [](const TJson& j) { return TJson(ReadPresenceDatagram(j).Reply); }},
      {"reach", "ok", [](const TJson& j) { return TJson(ReadReach(j).Ok); }},
      {"msg", "id", [](const TJson& j) { return TJson(ReadText(j).Id); }},
      {"msg", "text", [](const TJson& j) { return TJson(ReadText(j).Text); }},
      {"msg", "bcast", [](const TJson& j) { return TJson(ReadText(j).Bcast); }},
      {"fileoffer", "file", [](const TJson& j) { return TJson(ReadFileOffer(j).File); }},
      {"fileoffer", "size", [](const TJson& j) { return TJson(ReadFileOffer(j).Size); }},
      {"fileaccept", "offset", [](const TJson& j) { return TJson(ReadFileAccept(j).Offset); }},
      {"filecancel (lost)", "lost", [](const TJson& j) { return TJson(ReadFileCancel(j).Lost); }},
      {"fileretry (refused)", "refused",
       [](const TJson& j) { return TJson(ReadFileRetry(j).Refused); }},
      {"filedata", "size", [](const TJson& j) { return TJson(ReadFileData(j).Size); }},
      {"filedata", "offset", [](const TJson& j) { return TJson(ReadFileData(j).Offset); }},
      {"fileack", "ok", [](const TJson& j) { return TJson(ReadFileAck(j).Ok); }},
  };
}

// The documented default: the first literal of the "missing" cell.
bool documentedDefault(const TRow& row, TJson& out) {
  const std::string& cell = row.Missing;
  // A cell that does not open with a backtick documents no literal. One such as "`0`, the start"
  // gives 0, and the words after it are ignored.
  if (cell.empty() || cell[0] != '`') return false;
  const size_t end = cell.find('`', 1);
  return end != std::string::npos && ParseJson(cell.substr(1, end - 1), out);
}

TEST(Protocol, ReadersGiveTheDocumentedDefaultsAndReadWhatWasBuilt) {
  const auto& tables = docTables();
  std::map<std::string, TJson> built;
  // Full is used because a Bare message may lack the very member to be read back.
  for (const TCase& c : cases())
    built[c.Section] = c.Full;
  for (const TReader& r : readers()) {
    SCOPED_TRACE(r.Section + " " + r.Member);
    const auto table = tables.find(r.Section);
    ASSERT_NE(table, tables.end());
    // Stays null when the table has no such member; the assertion below stops the test before it
    // is dereferenced.
    const TRow* row = nullptr;
    for (const TRow& x : table->second)
      if (x.Member == r.Member) row = &x;
    ASSERT_NE(row, nullptr);
    TJson def;
    ASSERT_TRUE(documentedDefault(*row, def)) << "missing: " << row->Missing;
    // Missing, and of a JSON type no writer sends.
    EXPECT_EQ(r.Read(TJson::object()), def);
    // Only this one member is spoiled in a copy, so the result cannot come from another missing
    // part of the message.
    TJson wrong = built[r.Section];
    wrong[r.Member] = TJson::array({1});
    EXPECT_EQ(r.Read(wrong), r.Member == "offset" && r.Section == "filedata" ? TJson(-1) : def)
        << "an offset that is there but no number is not the start of the file";
    // And what a writer sent comes back.
    EXPECT_EQ(r.Read(built[r.Section]), built[r.Section][r.Member]);
  }
}

TEST(Protocol, AResumeIsReadOnlyWithADigestOfItsForm) {
  struct {
    int64_t Offset;
    std::string Digest;
    bool Resume;
  } const table[] = {
      {4096, Digest, true},
      {0, Digest, false},
      {-5, Digest, false},
      {4096, std::string(63, 'a'), false},
      {4096, std::string(64, 'A'), false}, // uppercase is not the form
      {4096, std::string(63, 'a') + "g", false},
      {4096, "", false},
  };
  for (const auto& c : table) {
    TJson accept = proto::BuildFileAccept(Me, Fid);
    // Set directly on a plain accept, so that offsets and digests which do not go together can
    // reach the reader.
    accept[proto::key::Offset] = c.Offset;
    accept[proto::key::Sha256] = c.Digest;
    const proto::TFileAcceptInfo read = proto::ReadFileAccept(accept);
    EXPECT_EQ(read.Fid, Fid);
    // Offset and digest stand or fall together: 4096 with a digest of 63 characters reads as 0 and
    // "", and so does offset 0 with a good digest. The file id is read either way.
    EXPECT_EQ(read.Offset, c.Resume ? c.Offset : 0) << c.Offset << " " << c.Digest;
    EXPECT_EQ(read.Sha256, c.Resume ? c.Digest : "") << c.Offset << " " << c.Digest;
  }
}

TEST(Protocol, FileMessagesAndHandOffs) {
  for (const char* t : {proto::FileOffer, proto::FileAccept, proto::FileDecline, proto::FileCancel,
                        proto::FileAck, proto::FileRetry})
    EXPECT_TRUE(proto::IsFileMessage(t)) << t;
  // filedata is not counted as a file message here, despite its name, and neither is an empty
  // type.
  for (const char* t : {proto::FileData, proto::Ping, proto::Msg, proto::Announce, ""})
    EXPECT_FALSE(proto::IsFileMessage(t)) << t;
  // Hand-offs are a narrower group: a cancel is a file message but no hand-off.
  EXPECT_TRUE(proto::IsHandOff(proto::FileOffer));
  EXPECT_TRUE(proto::IsHandOff(proto::FileAccept));
  EXPECT_FALSE(proto::IsHandOff(proto::FileCancel));
}

} // namespace

// A relay user's key: Base64 of exactly 32 bytes, or marked bad.
TEST(Protocol, RelayPeerKeys) {
  const std::string key(32, '\x7f');
  // Hides the TCase of the message tables inside this test.
  struct TCase {
    const char* Peer;
    std::string Key;
    bool Bad;
  };
  // A null key counts as no key, not as a bad one. 32 bytes encode to 44 characters ending in one
  // "=", and 31 bytes to 44 ending in two, so the length of the text alone does not tell them
  // apart.
  const TCase cases[] = {
      {R"({"id":"a"})", "", false},
      {R"({"id":"a","key":null})", "", false},
      {R"({"id":"a","key":"f39/f39/f39/f39/f39/f39/f39/f39/f39/f39/f38="})", key, false},
      {R"({"id":"a","key":"f39/f39/f39/f39/f39/f39/f39/f39/f39/f39/fw=="})", "", true}, // 31 bytes
      {R"({"id":"a","key":"not base64!"})", "", true},
      {R"({"id":"a","key":42})", "", true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Peer);
    const proto::TRelayPeerKey k = proto::ReadRelayPeerKey(TJson::parse(c.Peer));
    // A bad key must also come back empty, so its decoded bytes are not passed on.
    EXPECT_EQ(k.Key, c.Key);
    EXPECT_EQ(k.Bad, c.Bad);
  }
  EXPECT_TRUE(proto::RelayListsKeys(TJson::parse(R"({"keys":1})")));
  EXPECT_FALSE(proto::RelayListsKeys(TJson::parse(R"({"resume":1})")));
}
