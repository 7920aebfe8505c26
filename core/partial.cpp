#include "core/partial.h"

#include "common/json.h"
#include "common/text.h"
#include "core/vlcore.h"
#include "platform/cryptoapi.h"
#include "platform/platform.h"

#include <chrono>
#include <memory>
#include <vector>

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

std::string prefixSha256(const std::string& path, int64_t length, const std::function<bool()>& stop,
                         platform::TFileStream::TMode mode) {
  if (length < 0) return {};
  try {
    platform::TFileStream file(path, mode);
    // libcrypto is loaded here at the latest (a failure reads as no digest).
    const vlcrypto::TApi& api = vlcrypto::Api();
    std::unique_ptr<EVP_MD_CTX, decltype(api.md_ctx_free)> ctx(api.md_ctx_new(), api.md_ctx_free);
    if (!ctx || api.digest_init_ex(ctx.get(), api.sha256(), nullptr) != 1) return {};
    std::vector<char> buffer(1 << 20);
    int64_t left = length;
    while (left > 0) {
      if (stop && stop()) return {};
      const size_t n = file.Read(buffer.data(), size_t(std::min<int64_t>(left, buffer.size())));
      if (n == 0) return {}; // shorter than asked
      api.digest_update(ctx.get(), buffer.data(), n);
      left -= int64_t(n);
    }
    unsigned char digest[32];
    unsigned int digestLength = 0;
    if (api.digest_final_ex(ctx.get(), digest, &digestLength) != 1) return {};
    return BytesToHex(std::string_view(reinterpret_cast<const char*>(digest), digestLength));
  } catch (const std::exception&) {
    return {};
  }
}

} // namespace

std::string FilePrefixSha256(const std::string& path, int64_t length,
                             const std::function<bool()>& stop) {
  return prefixSha256(path, length, stop, platform::TFileStream::fmRead);
}

std::string KeptPartSha256(const std::string& path, int64_t length,
                           const std::function<bool()>& stop) {
  return prefixSha256(path, length, stop, platform::TFileStream::fmReadOwn);
}

std::vector<TPartialRecord> TPartialStore::load() {
  std::vector<TPartialRecord> out;
  std::string text;
  try {
    if (!platform::ReadWholeFile(IndexPath, text)) return out;
  } catch (const std::exception&) {
    return out;
  }
  TJson json;
  if (!ParseJsonObject(text, json) || !json.contains("partials") || !json["partials"].is_array())
    return out;
  for (const TJson& e : json["partials"]) {
    if (!e.is_object()) continue;
    TPartialRecord r;
    r.Peer = JsonStr(e, "peer");
    r.File = JsonStr(e, "file");
    r.SavePath = JsonStr(e, "path");
    r.Size = JsonInt(e, "size", -1);
    r.Written = JsonInt(e, "written", -1);
    r.Time = JsonInt(e, "time", 0);
    if (r.Peer.empty() || r.File.empty() || r.SavePath.empty() || r.Size <= 0 || r.Written < 0 ||
        r.Written > r.Size)
      continue;
    out.push_back(std::move(r));
  }
  return out;
}

void TPartialStore::save(const std::vector<TPartialRecord>& records) {
  TJson list = TJson::array();
  for (const TPartialRecord& r : records)
    list.push_back(TJson{{"peer", r.Peer},
                         {"file", r.File},
                         {"path", r.SavePath},
                         {"size", r.Size},
                         {"written", r.Written},
                         {"time", r.Time}});
  try {
    // No index is an empty one: a receive that completes leaves nothing.
    if (records.empty()) {
      if (platform::EntryExists(IndexPath)) platform::RemoveFile(IndexPath);
      return;
    }
    platform::WriteFileAtomic(IndexPath, DumpJson(TJson{{"partials", list}}));
  } catch (const std::exception&) {
  }
}

std::vector<TPartialRecord> TPartialStore::Load() {
  std::lock_guard<std::mutex> g(Lock);
  return load();
}

void TPartialStore::Keep(const TPartialRecord& record) {
  std::lock_guard<std::mutex> g(Lock);
  std::vector<TPartialRecord> records = load();
  std::erase_if(records, [&](const TPartialRecord& r) { return r.SavePath == record.SavePath; });
  records.push_back(record);
  save(records);
}

void TPartialStore::Forget(const std::string& savePath) {
  std::lock_guard<std::mutex> g(Lock);
  std::vector<TPartialRecord> records = load();
  if (std::erase_if(records, [&](const TPartialRecord& r) { return r.SavePath == savePath; }))
    save(records);
}

std::optional<TPartialRecord> TPartialStore::Find(const std::string& peer, const std::string& file,
                                                  int64_t size, const std::string& folder) {
  std::lock_guard<std::mutex> g(Lock);
  std::vector<TPartialRecord> records = load();
  for (auto it = records.begin(); it != records.end(); ++it) {
    if (it->Peer != peer || it->File != file || it->Size != size) continue;
    if (it->SavePath.size() <= folder.size() ||
        it->SavePath.compare(0, folder.size(), folder) != 0 ||
        it->SavePath.find_first_of("/\\", folder.size()) != std::string::npos)
      continue;
    const std::string part = PartialPath(it->SavePath);
    // Only a regular file of this user's, as it is: a link put there would
    // have another file hashed and its digest sent to the peer. Such an
    // entry is not ours to remove either; its record goes.
    const int64_t have = platform::OwnFileSize(part);
    // A killed program wrote more than its last record says (its record is
    // written before the first byte): the bytes are there, and the sender's
    // digest check covers them.
    if (have >= it->Written && have <= it->Size) {
      TPartialRecord found = *it;
      found.Written = std::min(have, found.Size - 1);
      return found;
    }
    // Shorter than it was, or longer than the file: nothing in it can be
    // trusted (the tail of a longer one would stay in the saved file).
    if (have >= 0) platform::RemoveFile(part);
    records.erase(it);
    save(records);
    return std::nullopt;
  }
  return std::nullopt;
}

void TPartialStore::Prune(int64_t nowSeconds) {
  std::lock_guard<std::mutex> g(Lock);
  std::vector<TPartialRecord> records = load(), kept;
  for (TPartialRecord& r : records) {
    const std::string part = PartialPath(r.SavePath);
    const int64_t have = platform::OwnFileSize(part);
    // Too old; or a receive killed before its first byte, which leaves
    // nothing to resume from. (Only a file of ours: a link goes as a link.)
    if (nowSeconds - r.Time > MaxAgeSeconds || have == 0) {
      if (have >= 0) platform::RemoveFile(part);
      continue;
    }
    if (have < 0) continue;
    kept.push_back(std::move(r));
  }
  if (kept.size() != records.size()) save(kept);
}
