#pragma once
// Maker side of update signing: Ed25519 keys and signed manifests. Only the
// tools and the tests link this; the program itself never signs.

#include <string>

// A private key is its 32-byte seed (RFC 8032); a public key its 32 bytes.
std::string NewSigningSeed();
std::string PublicKeyOfSeed(const std::string& seed);
std::string SignBytes(const std::string& seed, const std::string& message);

// The private key file: PKCS#8 PEM, as "openssl genpkey -algorithm ed25519"
// writes it. Writing refuses to replace an existing file; the new file is
// readable by its owner only.
void WritePrivateKeyFile(const std::string& path, const std::string& seed);
std::string ReadPrivateKeyFile(const std::string& path);

// Signs a manifest: manifestJson is a JSON object with a string member
// "product" (any "sig" in it is dropped). The result is the one-line
// manifest the program verifies: the object written compactly with
// "product" first, the "sig" member last, and a line break. Throws
// std::runtime_error for input that is not such an object.
std::string SignManifest(const std::string& seed, const std::string& manifestJson);
