// Digests and Ed25519 verification against published vectors, and tamper
// tests that flip every bit.

#include "update/signature.h"

#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// FIPS 180-4 examples (abc, the 448- and 896-bit messages) and messages of
// 'a' around the padding boundaries: 55/56 bytes is where the length no
// longer fits the last SHA-256 block, 111/112 the same for SHA-512.
struct TDigestCase {
  // Raw bytes, hashed as they stand.
  std::string Message;
  // Lower-case hex. A null pointer in either column means that the message is not tested with that
  // digest.
  const char* Sha256Hex;
  const char* Sha512Hex;
};

// SHA-256 adds one marker byte and 8 length bytes to fill blocks of 64: 55 + 1 + 8 = 64 just fits,
// 56 needs another block. SHA-512 uses 16 length bytes and blocks of 128: 111 + 1 + 16 = 128 fits,
// 112 does not. Lengths 63, 64 and 128 cover a block that is almost or exactly full.
const TDigestCase kDigestCases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
     "c2f63b931bd47417a81a538327af927da3e"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", nullptr},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     nullptr,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b54"
     "33ac7d329eeb6dd26545e96e55b874be909"},
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
     "b0220c772cbf6c1822e2cb38a437d0e1d58772417a4bbb21c961364f8b6143e05aa6316dca8d1d7b19e1644841907"
     "6395f6086cb55101fbd6d5497b148e1745f"},
    {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
     "962b64aae357d2a4fee3ded8b539bdc9d325081822b0bfc55583133aab44f18bafe11d72a7ae16c79ce2ba620ae22"
     "42d5144809161945f1367f41b3972e26e04"},
    {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34",
     "c1b0f5c6d3b03dfe4a2602e67242f54e344090b66e01100a469b129f583f016c7e27dddeaa438393dcc7ec54b0b57"
     "c9ba7af007f9b56db5f6fb677d972a31362"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
     "01d35c10c6c38c2dcf48f7eebb3235fb5ad74a65ec4cd016e2354c637a8fb49b695ef3c1d6f7ae4cd74d78cc9c9bc"
     "ac9d4f23a73019998a7f73038a5c9b2dbde"},
    {std::string(111, 'a'), "6374f73208854473827f6f6a3f43b1f53eaa3b82c21c1a6d69a2110b2a79baad",
     "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b95382827446"
     "1673c68d04e297b0eb7b2b4d60fc6b566a2"},
    {std::string(112, 'a'), "f54353008a2553262ecdc4a34749563ba0950e8b0fc8652780b0a614b99683c1",
     "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929"
     "b719ecbb152f58f130a407c8830604b70ca"},
    {std::string(128, 'a'), "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e",
     "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd579f3e"
     "33abdfbe351909519a846d465c59582f321"},
};

TEST(Digest, PublishedAndBoundaryVectors) {
  for (const auto& c : kDigestCases) {
    SCOPED_TRACE("length " + std::to_string(c.Message.size()));
    if (c.Sha256Hex) {
      // The functions return raw bytes, so the length is checked before the conversion to hex.
      const std::string d = Sha256(c.Message);
      EXPECT_EQ(d.size(), 32u);
      EXPECT_EQ(BytesToHex(d), c.Sha256Hex);
    }
    if (c.Sha512Hex) {
      const std::string d = Sha512(c.Message);
      EXPECT_EQ(d.size(), 64u);
      EXPECT_EQ(BytesToHex(d), c.Sha512Hex);
    }
  }
}

TEST(FileDigest, EqualsDigestOfContent) {
  vltest::TTempDir dir;
  // Failure is reported as an empty string, which cannot be mistaken for a digest of 64 hex
  // digits.
  EXPECT_EQ(FileSha256Hex(dir.File("missing")), "");
  EXPECT_EQ(FileSha256Hex(dir.Path()), ""); // a folder is no file
  // Around the 1 MiB read block, so a short or repeated block shows.
  for (size_t size : {size_t(0), size_t(1), size_t(1 << 20) - 1, size_t(1 << 20),
                      size_t(1 << 20) + 1, size_t(3 << 20) + 5}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // i * 131 alone repeats every 256 bytes, so each 1 MiB block would look the same and a block
    // read twice would go unnoticed. i / 977 grows by about 1073 from one block to the next, which
    // is not a multiple of 256, so the blocks differ.
    for (size_t i = 0; i < size; ++i)
      content[i] = char((i * 131 + i / 977) & 0xff);
    vltest::WriteFile(dir.File("f"), content);
    // Sha256 on the whole content serves as the reference; the vectors above check it separately.
    EXPECT_EQ(FileSha256Hex(dir.File("f")), BytesToHex(Sha256(content)));
  }
}

// RFC 8032, section 7.1.
struct TVector {
  // All three are hex and pass through HexToBytes before use. A key is 64 digits (32 bytes) and a
  // signature 128 (64 bytes).
  const char* Key;
  const char* Message;
  const char* Signature;
};
// The vectors have names of their own because later tests start from them: the first for a changed
// S, the second for wrong lengths, the third for flipped bits.
const TVector kTest1 = {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590"
                        "a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"};
const TVector kTest2 = {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e"
                        "15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"};
const TVector kTest3 = {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                        "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d"
                        "16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"};

TEST(Ed25519, Rfc8032Vectors) {
  for (const TVector* v : {&kTest1, &kTest2, &kTest3}) {
    SCOPED_TRACE(v->Key);
    EXPECT_TRUE(
        Ed25519Verify(HexToBytes(v->Message), HexToBytes(v->Signature), HexToBytes(v->Key)));
  }
  // The self-test built into the update code has to agree with the vectors checked here.
  EXPECT_TRUE(SignatureSelfTest());
}

TEST(Ed25519, WrongLengthsAndWrongPairs) {
  const std::string key = HexToBytes(kTest2.Key), msg = HexToBytes(kTest2.Message),
                    sig = HexToBytes(kTest2.Signature);
  // Signature and key are each tried one byte short and one byte long, against the required 64 and
  // 32.
  EXPECT_FALSE(Ed25519Verify(msg, sig.substr(0, 63), key));
  // Adding the character '\0' appends a real zero byte; the string literal "\0" would append
  // nothing.
  EXPECT_FALSE(Ed25519Verify(msg, sig + '\0', key));
  EXPECT_FALSE(Ed25519Verify(msg, sig, key.substr(0, 31)));
  EXPECT_FALSE(Ed25519Verify(msg, sig, key + '\0'));
  EXPECT_FALSE(Ed25519Verify(msg, "", ""));
  // Message and key belong together here, but the signature was made for another pair.
  EXPECT_FALSE(Ed25519Verify(HexToBytes(kTest3.Message), sig, HexToBytes(kTest3.Key)));
  EXPECT_FALSE(Ed25519Verify(msg + '\x01', sig, key));
}

TEST(Ed25519, EveryFlippedBitFails) {
  // The two-byte message keeps this affordable: 16 + 512 + 256 bits make 784 verifications.
  const std::string key = HexToBytes(kTest3.Key), msg = HexToBytes(kTest3.Message),
                    sig = HexToBytes(kTest3.Signature);
  // Takes the string by value, so each call changes one bit of a fresh copy and the originals stay
  // valid. Bit 9, for example, is bit 1 of byte 1.
  auto flipped = [](std::string s, size_t bit) {
    s[bit / 8] = char(s[bit / 8] ^ (1 << (bit % 8)));
    return s;
  };
  for (size_t bit = 0; bit < msg.size() * 8; ++bit)
    EXPECT_FALSE(Ed25519Verify(flipped(msg, bit), sig, key)) << "message bit " << bit;
  for (size_t bit = 0; bit < sig.size() * 8; ++bit)
    EXPECT_FALSE(Ed25519Verify(msg, flipped(sig, bit), key)) << "signature bit " << bit;
  // A flipped key bit may give a different point or no point at all, and both have to end in
  // false.
  for (size_t bit = 0; bit < key.size() * 8; ++bit)
    EXPECT_FALSE(Ed25519Verify(msg, sig, flipped(key, bit))) << "key bit " << bit;
}

// Little-endian 256-bit addition, for S + L.
std::string addLe(const std::string& a, const std::string& b) {
  // Both inputs must have 32 bytes. A carry out of the last byte would be lost, but S and L are
  // each below 2^253, so their sum fits.
  std::string out(32, '\0');
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // char may be signed, and then a byte such as 0xed would be added as a negative number. For
    // example, 0xff + 0x01 gives 0x100: 00 is stored and 1 is carried to the next byte.
    const unsigned s = (unsigned char)a[i] + (unsigned char)b[i] + carry;
    out[i] = char(s & 0xff);
    carry = s >> 8;
  }
  return out;
}

TEST(Ed25519, NonCanonicalInputIsRefused) {
  // S + L passes the group equation (the lenient reading would accept it)
  // but is refused: the verifier insists on S below L.
  const std::string L =
      HexToBytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  const std::string key = HexToBytes(kTest1.Key), sig = HexToBytes(kTest1.Signature);
  // The first half of a signature is R and stays as it is; only S, the second half, changes.
  const std::string malleable = sig.substr(0, 32) + addLe(sig.substr(32), L);
  // Makes sure that the addition changed something, since the unchanged signature would verify.
  ASSERT_NE(malleable, sig);
  EXPECT_FALSE(Ed25519Verify("", malleable, key));

  // Keys that decode to no point at all.
  EXPECT_FALSE(Ed25519Verify("", sig, std::string(32, '\xff')));
}

TEST(Ed25519, NonCanonicalKeysAreRefused) {
  // Under the neutral element as key, R = B with S = 1 verifies for any
  // message ([1]B = R + [h]0). The same point written in the two encodings
  // RFC 8032 forbids must then still fail.
  const std::string B =
      HexToBytes("5866666666666666666666666666666666666666666666666666666666666666");
  // R comes first, then S = 1 as 32 little-endian bytes: 01 followed by 31 zeros.
  const std::string sig = B + HexToBytes("01") + std::string(31, '\0');
  std::string neutral(32, '\0');
  // The neutral element is x = 0, y = 1, and a key is encoded as y with the sign of x in the top
  // bit.
  neutral[0] = 1;
  // Shows that the signature is accepted under the proper encoding. Without this the refusals
  // below could have some other cause.
  ASSERT_TRUE(Ed25519Verify("any message", sig, neutral));

  std::string yAboveP(32, '\xff'); // y = p + 1 = 2^255 - 18, the same point
  // The lowest byte of p = 2^255 - 19 is ed, so p + 1 ends in ee. The highest byte is 7f because
  // bit 255 holds the sign of x and must stay clear.
  yAboveP[0] = char(0xee);
  yAboveP[31] = char(0x7f);
  EXPECT_FALSE(Ed25519Verify("any message", sig, yAboveP));
  std::string minusZero = neutral; // x = 0 with the sign bit set
  // Sets only bit 255, so y is still 1. Since 0 has no negative, the encoding is not allowed.
  minusZero[31] = char(0x80);
  EXPECT_FALSE(Ed25519Verify("any message", sig, minusZero));
}

} // namespace
