/*
 * Computes SHA-256 and SHA-512 digests and checks Ed25519 signatures by calling libcrypto through
 * the table that vlcrypto::Api() returns. Data in memory is hashed in one call, a file block by
 * block through a digest context. The signature check refuses wrong lengths and non-canonical keys
 * itself and leaves the rest to libcrypto; a failed call there means false, whereas a failed
 * digest throws. The self-test sends fixed vectors through that same check.
 */
#include "update/signature.h"

#include "platform/cryptoapi.h"
#include "platform/platform.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// libcrypto reports the digest's real length in len, so one buffer of the largest size serves both
// callers: 32 bytes are kept for SHA-256 and 64 for SHA-512.
std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const vlcrypto::TApi& api = vlcrypto::Api();
  if (api.digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
    throw std::runtime_error("The digest could not be computed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

struct TMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { vlcrypto::Api().md_ctx_free(c); }
};
struct TPkeyFree {
  void operator()(EVP_PKEY* k) const { vlcrypto::Api().pkey_free(k); }
};

// RFC 8032, section 7.1, TEST 2 and TEST 3.
constexpr const char* kTest2Key =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr const char* kTest2Msg = "72";
constexpr const char* kTest2Sig =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
constexpr const char* kTest3Key =
    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
constexpr const char* kTest3Msg = "af82";
constexpr const char* kTest3Sig =
    "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
    "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a";

// The two encoding rules of RFC 8032 (section 5.1.3) that libcrypto 3.0 does
// not apply to a public key: y must be below p = 2^255 - 19, and x = 0 must
// not come with the sign bit set (there is no "-0"). libcrypto does apply the
// third, S below L, itself.
bool canonicalPublicKey(std::string_view key) {
  const auto* b = reinterpret_cast<const unsigned char*>(key.data());
  // The key is little-endian and the top bit of b[31] is the sign of x, so it is masked off. p is
  // the bytes ed, thirty times ff, then 7f: y can reach p only when bytes 1 to 31 are all at their
  // highest, and then b[0] alone decides. The caller must have made sure of 32 bytes.
  bool middleOnes = (b[31] & 0x7f) == 0x7f, middleZeros = (b[31] & 0x7f) == 0;
  for (int i = 1; i <= 30; ++i) {
    middleOnes = middleOnes && b[i] == 0xff;
    middleZeros = middleZeros && b[i] == 0;
  }
  if (middleOnes && b[0] >= 0xed) return false; // y >= p
  // For example 01, thirty zero bytes and 80 is y = 1 with the sign bit set and is refused; the
  // same key ending in 00 passes.
  if (b[31] & 0x80) {
    // x = 0 exactly for y = 1 and y = p - 1.
    if ((middleZeros && b[0] == 1) || (middleOnes && b[0] == 0xec)) return false;
  }
  return true;
}

} // namespace

std::string Sha256(std::string_view data) {
  return digest(vlcrypto::Api().sha256(), data);
}
std::string Sha512(std::string_view data) {
  return digest(vlcrypto::Api().sha512(), data);
}

std::string FileSha256Hex(const std::string& path) {
  if (!platform::FileExists(path)) return {};
  platform::TFileStream file(path, platform::TFileStream::fmRead);
  const vlcrypto::TApi& api = vlcrypto::Api();
  std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(api.md_ctx_new());
  if (!ctx || api.digest_init_ex(ctx.get(), api.sha256(), nullptr) != 1)
    throw std::runtime_error("The digest could not be computed");
  // 1 MiB blocks: large enough that the system calls do not show, small
  // enough that a package of any size costs the same memory.
  std::vector<char> buf(1 << 20);
  for (;;) {
    const size_t n = file.Read(buf.data(), buf.size());
    // A read of 0 bytes is the end of the file. An empty file therefore yields the digest of no
    // data, not the empty string that stands for a missing file.
    if (n == 0) break;
    if (api.digest_update(ctx.get(), buf.data(), n) != 1)
      throw std::runtime_error("The digest could not be computed");
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (api.digest_final_ex(ctx.get(), out, &len) != 1)
    throw std::runtime_error("The digest could not be computed");
  return BytesToHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

bool Ed25519Verify(std::string_view message, std::string_view signature,
                   std::string_view publicKey) {
  // Must come first: canonicalPublicKey reads up to b[31] without looking at the length. An empty
  // key, which means that none is configured, ends here too.
  if (signature.size() != 64 || publicKey.size() != 32) return false;
  if (!canonicalPublicKey(publicKey)) return false;
  const vlcrypto::TApi& api = vlcrypto::Api();
  std::unique_ptr<EVP_PKEY, TPkeyFree> key(api.pkey_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
      publicKey.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(api.md_ctx_new());
  if (!ctx) return false;
  // Ed25519 hashes internally: no digest is named here.
  if (api.digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because libcrypto returns 0 for a mismatch and may return a negative value for
  // other errors, which would count as true in a plain test.
  return api.digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()) == 1;
}

bool SignatureSelfTest() {
  try {
    const std::string key2 = HexToBytes(kTest2Key), msg2 = HexToBytes(kTest2Msg),
                      sig2 = HexToBytes(kTest2Sig);
    const std::string key3 = HexToBytes(kTest3Key), msg3 = HexToBytes(kTest3Msg),
                      sig3 = HexToBytes(kTest3Sig);
    if (!Ed25519Verify(msg2, sig2, key2)) return false;
    if (!Ed25519Verify(msg3, sig3, key3)) return false;
    // The message 72 becomes 72 01 under an unchanged signature and key.
    if (Ed25519Verify(msg2 + '\x01', sig2, key2)) return false;
    // A genuine signature, but made by another key over another message.
    if (Ed25519Verify(msg3, sig2, key3)) return false;
    return true;
  } catch (...) {
    // Bad hex or a library that cannot be used counts as a failed test, so the caller has one
    // result to look at.
    return false;
  }
}
