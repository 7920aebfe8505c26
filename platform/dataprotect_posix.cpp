// Per-user data protection on POSIX systems, which have no DPAPI: secrets are
// sealed with AES-256-GCM under a random key kept in a file that only the user
// can read. The key lives in its own folder (KeyStoreDir), never beside the
// settings file, so a copied or shared settings file does not carry the means
// to open its own secrets.
//
// Sealed layout: version byte (1) | nonce (12) | ciphertext | tag (16).
// The version byte is also fed to GCM as associated data, so it cannot be
// changed without the tag failing.

#include "common/text.h"
#include "platform/cryptoapi.h"
#include "platform/platform.h"
#include "platform/posix_io.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kOverhead = 1 + kNonceSize + kTagSize;
const char* const kKeyFileName = "data.key";

// The key wiped from memory when it goes out of scope.
struct TKey {
  unsigned char Bytes[kKeySize] = {};
  ~TKey() { explicit_bzero(Bytes, sizeof Bytes); }
};

std::runtime_error keyStoreError(const std::string& what, const std::string& path, int err = 0) {
  std::string msg = "Key store " + path + ": " + what;
  if (err) msg += std::string(" (") + std::strerror(err) + ")";
  return std::runtime_error(msg);
}

std::string keyFilePath() {
  return KeyStoreDir() + "/" + kKeyFileName;
}

// The folder must be ours and closed to others; anyone who can write to it
// could swap the key file for one they know.
void checkKeyDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw keyStoreError("cannot open folder", dir, errno);
  if (!S_ISDIR(st.st_mode)) throw keyStoreError("not a folder", dir);
  if (st.st_uid != ::geteuid()) throw keyStoreError("folder is owned by another user", dir);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) throw keyStoreError("folder is writable by others", dir);
}

void ensureKeyDir(const std::string& dir) {
  // The parents are ordinary per-user folders; only the last one is private.
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirectories(dir.substr(0, slash));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw keyStoreError("cannot create folder", dir, errno);
  checkKeyDir(dir);
}

enum class TKeyFile { Missing, Read, Damaged };

// Reads the key file. Missing when there is none, Damaged when it has the
// wrong size (nothing can be opened with it); throws when it exists but
// cannot be trusted or read.
TKeyFile readKeyFile(const std::string& path, TKey& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TKeyFile::Missing;
    throw keyStoreError("cannot open key file", path, errno);
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0)
    problem = "cannot read key file";
  else if (!S_ISREG(st.st_mode))
    problem = "key file is not a regular file";
  else if (st.st_uid != ::geteuid())
    problem = "key file is owned by another user";
  else if (st.st_mode & (S_IRWXG | S_IRWXO))
    problem = "key file is open to other users";
  else if (st.st_size != off_t(kKeySize)) {
    ::close(fd);
    return TKeyFile::Damaged;
  }
  size_t got = 0;
  while (problem.empty() && got < kKeySize) {
    ssize_t n = ::read(fd, key.Bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      problem = "cannot read key file";
    else
      got += size_t(n);
  }
  ::close(fd);
  if (!problem.empty()) throw keyStoreError(problem, path);
  return TKeyFile::Read;
}

// Writes a complete key file under a temporary name and links it into place.
// link() fails when the name exists, so two processes that start at once
// cannot overwrite each other's key, and nobody ever sees a half-written file.
// Returns false when another process won; its key is then to be read.
bool publishKeyFile(const std::string& dir, const std::string& path, const TKey& key) {
  unsigned char rnd[6];
  RandomBytes(rnd, sizeof rnd);
  std::string tmp = dir + "/.key-";
  tmp += BytesToHex(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw keyStoreError("cannot create key file", tmp, errno);
  int err = posix::writeAll(fd, key.Bytes, kKeySize);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    throw keyStoreError("cannot write key file", tmp, err);
  }
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return true;
  }
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (linkErr == EEXIST) return false;
  if (linkErr != EPERM && linkErr != ENOTSUP && linkErr != ENOSYS)
    throw keyStoreError("cannot create key file", path, linkErr);

  // File systems without hard links: create the final name exclusively.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw keyStoreError("cannot create key file", path, errno);
  }
  err = posix::writeAll(fd, key.Bytes, kKeySize);
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (err) {
    ::unlink(path.c_str());
    throw keyStoreError("cannot write key file", path, err);
  }
  return true;
}

// The user's key, made on first use.
void loadOrCreateKey(TKey& key) {
  const std::string dir = KeyStoreDir();
  const std::string path = keyFilePath();
  ensureKeyDir(dir);
  const TKeyFile found = readKeyFile(path, key);
  if (found == TKeyFile::Read) return;
  if (found == TKeyFile::Damaged) {
    // What was sealed with it is lost already; a new key lets the program
    // seal again. The damaged file is kept beside it for whoever looks.
    if (::rename(path.c_str(), (path + ".damaged").c_str()) != 0 && errno != ENOENT)
      throw keyStoreError("cannot set the damaged key file aside", path, errno);
  }
  TKey fresh;
  RandomBytes(fresh.Bytes, kKeySize);
  if (publishKeyFile(dir, path, fresh)) {
    std::memcpy(key.Bytes, fresh.Bytes, kKeySize);
    return;
  }
  if (readKeyFile(path, key) != TKeyFile::Read) throw keyStoreError("key file vanished", path);
}

// The user's key if there is one. Without a key file nothing can have been
// sealed for this user, and opening data must not create one.
bool loadExistingKey(TKey& key) {
  const std::string dir = KeyStoreDir();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw keyStoreError("cannot open folder", dir, errno);
  }
  checkKeyDir(dir);
  return readKeyFile(keyFilePath(), key) == TKeyFile::Read;
}

struct TCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { vlcrypto::Api().cipher_ctx_free(c); }
};
using TCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, TCipherCtxFree>;

} // namespace

std::string ProtectData(const std::string& plain) {
  if (plain.size() > size_t(INT32_MAX) - kOverhead)
    throw std::runtime_error("Data too large to seal");
  TKey key;
  loadOrCreateKey(key);

  std::string out(kOverhead + plain.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  o[0] = kVersion;
  unsigned char* nonce = o + 1;
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();
  RandomBytes(nonce, kNonceSize);

  const vlcrypto::TApi& api = vlcrypto::Api();
  TCipherCtx ctx(api.cipher_ctx_new());
  int len = 0;
  bool ok = ctx &&
            api.encrypt_init_ex(ctx.get(), api.aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            api.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            api.encrypt_init_ex(ctx.get(), nullptr, nullptr, key.Bytes, nonce) == 1 &&
            api.encrypt_update(ctx.get(), nullptr, &len, o, 1) == 1;
  if (ok && !plain.empty())
    ok = api.encrypt_update(ctx.get(), body, &len,
                            reinterpret_cast<const unsigned char*>(plain.data()),
                            int(plain.size())) == 1 &&
         size_t(len) == plain.size();
  ok = ok && api.encrypt_final_ex(ctx.get(), tag, &len) == 1 &&
       api.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1;
  if (!ok) {
    explicit_bzero(out.data(), out.size());
    throw std::runtime_error("Cannot seal data");
  }
  return out;
}

bool UnprotectData(const std::string& sealed, std::string& plain) {
  plain.clear();
  if (sealed.size() < kOverhead || sealed.size() > size_t(INT32_MAX)) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  if (s[0] != kVersion) return false;

  TKey key;
  if (!loadExistingKey(key)) return false;

  const unsigned char* nonce = s + 1;
  const unsigned char* body = nonce + kNonceSize;
  const size_t bodyLen = sealed.size() - kOverhead;
  const unsigned char* tag = body + bodyLen;

  std::string out(bodyLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const vlcrypto::TApi& api = vlcrypto::Api();
  TCipherCtx ctx(api.cipher_ctx_new());
  if (!ctx) throw std::runtime_error("Cannot open sealed data");
  int len = 0;
  bool ok = api.decrypt_init_ex(ctx.get(), api.aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            api.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
            api.decrypt_init_ex(ctx.get(), nullptr, nullptr, key.Bytes, nonce) == 1 &&
            api.decrypt_update(ctx.get(), nullptr, &len, s, 1) == 1;
  if (ok && bodyLen > 0)
    ok = api.decrypt_update(ctx.get(), o, &len, body, int(bodyLen)) == 1 && size_t(len) == bodyLen;
  ok = ok &&
       api.cipher_ctx_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize),
                           const_cast<unsigned char*>(tag)) == 1 &&
       api.decrypt_final_ex(ctx.get(), o + bodyLen, &len) == 1;
  if (!ok) {
    // Nothing of an unauthenticated opening may leak to the caller.
    explicit_bzero(out.data(), out.size());
    return false;
  }
  plain = std::move(out);
  return true;
}

} // namespace platform
