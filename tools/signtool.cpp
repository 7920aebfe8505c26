/*
 * Makes Ed25519 keys from 32-byte seeds, stores them as PEM and signs update manifests with them.
 * The seed passes between the functions as a plain string, and each operation builds its own
 * short-lived OpenSSL key from it, so nothing is kept between calls. A manifest is parsed,
 * rewritten in a fixed form and signed over exactly those bytes, then run through the update
 * code's own check before it is returned. The checks here report failure by throwing
 * std::runtime_error.
 */
#include "tools/signtool.h"

#include "common/json.h"
#include "common/text.h"
#include "platform/platform.h"
#include "update/signature.h"
#include "update/vlupdate.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace {

struct TPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct TBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct TMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using TPkey = std::unique_ptr<EVP_PKEY, TPkeyFree>;

// The returned pointer owns the OpenSSL key. A seed passed as hex, 64 characters long, is refused
// by the length check before OpenSSL sees it.
TPkey keyOfSeed(const std::string& seed) {
  if (seed.size() != 32) throw std::runtime_error("An Ed25519 private key has 32 bytes");
  TPkey key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) throw std::runtime_error("The private key is not usable");
  return key;
}

} // namespace

std::string NewSigningSeed() {
  std::string seed(32, '\0');
  platform::RandomBytes(seed.data(), seed.size());
  return seed;
}

std::string PublicKeyOfSeed(const std::string& seed) {
  TPkey key = keyOfSeed(seed);
  unsigned char pub[32];
  size_t len = sizeof pub;
  // len goes in as the capacity of pub and comes back as the number of bytes written, so it is
  // tested after the call.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1 || len != 32)
    throw std::runtime_error("The public key could not be derived");
  return std::string(reinterpret_cast<const char*>(pub), len);
}

std::string SignBytes(const std::string& seed, const std::string& message) {
  TPkey key = keyOfSeed(seed);
  std::unique_ptr<EVP_MD_CTX, TMdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named, and OpenSSL takes the whole message in a
  // single EVP_DigestSign call rather than in update steps.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      len != 64)
    throw std::runtime_error("Signing failed");
  return std::string(reinterpret_cast<const char*>(sig), len);
}

void WritePrivateKeyFile(const std::string& path, const std::string& seed) {
  // Tested before anything is encoded, so a refused call leaves the path as it was. A directory of
  // that name is refused too.
  if (platform::FileExists(path) || platform::DirectoryExists(path))
    throw std::runtime_error(path + " already exists; not replacing a key");
  TPkey key = keyOfSeed(seed);
  std::unique_ptr<BIO, TBioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error("The private key could not be encoded");
  char* data = nullptr;
  // data points into memory the BIO owns, so the bytes are copied into a string while bio is still
  // alive.
  const long n = BIO_get_mem_data(bio.get(), &data);
  // A new file from WriteFileAtomic is private to the user (mode 0600).
  platform::WriteFileAtomic(path, std::string(data, size_t(n)));
}

std::string ReadPrivateKeyFile(const std::string& path) {
  std::string pem;
  if (!platform::ReadWholeFile(path, pem)) throw std::runtime_error("Cannot read " + path);
  // The BIO reads straight from pem without copying it, so pem has to outlive it.
  std::unique_ptr<BIO, TBioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  TPkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM reader also accepts other key types, such as RSA, so the type is tested before the raw
  // seed is taken out.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
    throw std::runtime_error(path + " holds no Ed25519 private key");
  unsigned char seed[32];
  size_t len = sizeof seed;
  if (EVP_PKEY_get_raw_private_key(key.get(), seed, &len) != 1 || len != 32)
    throw std::runtime_error(path + " holds no Ed25519 private key");
  return std::string(reinterpret_cast<const char*>(seed), len);
}

std::string SignManifest(const std::string& seed, const std::string& manifestJson) {
  TJson in;
  if (!ParseJson(manifestJson, in)) throw std::runtime_error("The manifest is not valid JSON");
  if (!in.is_object()) throw std::runtime_error("The manifest is not a JSON object");
  auto product = in.find("product");
  if (product == in.end() || !product->is_string())
    throw std::runtime_error("The manifest has no \"product\" text");
  // "product" first, "sig" left out: these are the bytes that get signed.
  TJson out = TJson::object();
  out["product"] = *product;
  // A "sig" already in the input is skipped, so a signed manifest can be signed again without the
  // old signature ending up in the new body.
  for (auto it = in.begin(); it != in.end(); ++it)
    if (it.key() != "product" && it.key() != "sig") out[it.key()] = it.value();
  const std::string body = out.dump(); // compact, one line, strict UTF-8
  const std::string sig = Base64Encode(SignBytes(seed, body));
  // Drops the closing brace and appends the signature as the last member: {"product":"p","v":1}
  // becomes {"product":"p","v":1,"sig":"..."}. The comma is always right because body holds at
  // least "product", and Base64 text needs no JSON escaping.
  std::string signedManifest = body.substr(0, body.size() - 1) + ",\"sig\":\"" + sig + "\"}";

  // Check the result the way the program will, before anyone publishes it.
  std::string bytes, sigText;
  // Comparing bytes with body proves that the reader recovers exactly what was signed; the
  // signature is then verified with the public key of the same seed.
  if (!ManifestSignedBytes(ManifestText(signedManifest), bytes, sigText) || bytes != body ||
      !VerifyManifestSignature(bytes, sigText, PublicKeyOfSeed(seed)))
    throw std::runtime_error("The signed manifest does not verify");
  return signedManifest + "\n";
}
