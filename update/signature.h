#pragma once
// Digests and signature checks for updates. Nothing downloaded is trusted
// before these have passed. Byte strings are std::string holding raw bytes.
//
// All of it sits on OpenSSL's libcrypto (audited, constant time). The
// verifier is strict where a loose reading of RFC 8032 could accept more:
// a signature whose S is not below the group order L is refused (libcrypto
// does that), and so is a public key whose y is not below 2^255 - 19 or that
// encodes x = 0 with the sign bit set (checked here, libcrypto 3.0 takes
// both). Keys and signatures made by a standard signer are never like that.

#include "common/text.h" // BytesToHex, HexToBytes

#include <string>
#include <string_view>

// SHA-256 and SHA-512 (FIPS 180-4): 32 and 64 raw bytes.
std::string Sha256(std::string_view data);
std::string Sha512(std::string_view data);

// Lowercase hexadecimal SHA-256 of a whole file, read in blocks (a package
// can be large). Empty when there is no file at path; a file that exists but
// cannot be read throws the platform's std::runtime_error.
std::string FileSha256Hex(const std::string& path);

// RFC 8032 Ed25519 (no context, no pre-hashing). False for a signature that
// is not 64 bytes, a key that is not 32 bytes or a key that is not a point.
// Never throws.
bool Ed25519Verify(std::string_view message, std::string_view signature,
                   std::string_view publicKey);

// Runs the verifier on the published RFC 8032 vectors: two signatures that
// must verify and two tampered ones that must not. Not cached on purpose:
// every manifest check runs it before it touches the network.
bool SignatureSelfTest();
