// The identity key: Ed25519 through OpenSSL, its sealed file beside the
// settings, fingerprints and verification codes.

#include "common/text.h"
#include "platform/platform.h"
#include "tests/support/testsupport.h"
#include "trust/identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using trust::TIdentity;

namespace {

std::string hex(const std::string& b) {
  return BytesToHex(b);
}
std::string unhex(const std::string& h) {
  return HexToBytes(h);
}

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
struct TVector {
  const char* Name;
  const char* Seed;
  const char* Public;
  const char* Message;
  const char* Signature;
};
// Apart from Name the fields are hex text, decoded by unhex before use. A seed and a public key
// are 64 digits, so 32 bytes, and a signature is 128 digits, so 64 bytes. An empty Message is the
// signing of zero bytes, not a missing value.
const TVector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
     "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
     "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
     "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
     "a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c6"
     "6431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519, PublishedVectorsSignAndVerify) {
  for (const TVector& v : kVectors) {
    SCOPED_TRACE(v.Name);
    const TIdentity id = TIdentity::FromSeed(unhex(v.Seed), "{peer}");
    ASSERT_TRUE(id.Valid());
    EXPECT_EQ(hex(id.PublicKey()), v.Public);
    const std::string msg = unhex(v.Message);
    // Ed25519 draws no random number when it signs: the same key and message give the same 64
    // bytes. That is why the signature can be compared with the published one instead of only
    // being verified.
    EXPECT_EQ(hex(id.Sign(msg)), v.Signature);
    EXPECT_TRUE(trust::Verify(id.PublicKey(), msg, unhex(v.Signature)));
  }
}

TEST(Ed25519, AnyFlippedBitFailsVerification) {
  const TIdentity id = TIdentity::Generate("{peer}");
  const std::string msg = "announce: id, name, host, a sequence number";
  const std::string sig = id.Sign(msg);
  ASSERT_TRUE(trust::Verify(id.PublicKey(), msg, sig));
  // Takes the string by value, so the original stays intact for the next round. Bits count from
  // the lowest bit of each byte: bit 10 is byte 1, mask 1 << 2, so that byte is XORed with 4.
  auto flipped = [](std::string s, size_t bit) {
    s[bit / 8] = char(s[bit / 8] ^ (1 << (bit % 8)));
    return s;
  };
  // Every single bit of the signature, the message and the key is tried in turn. For the 64-byte
  // signature that means 512 verifications, each with exactly one bit wrong.
  for (size_t bit = 0; bit < sig.size() * 8; ++bit)
    EXPECT_FALSE(trust::Verify(id.PublicKey(), msg, flipped(sig, bit))) << "signature bit " << bit;
  for (size_t bit = 0; bit < msg.size() * 8; ++bit)
    EXPECT_FALSE(trust::Verify(id.PublicKey(), flipped(msg, bit), sig)) << "message bit " << bit;
  for (size_t bit = 0; bit < id.PublicKey().size() * 8; ++bit)
    EXPECT_FALSE(trust::Verify(flipped(id.PublicKey(), bit), msg, sig)) << "key bit " << bit;
  // Cut, extended or empty parts are refused, not read past.
  EXPECT_FALSE(trust::Verify(id.PublicKey(), msg, sig.substr(1)));
  EXPECT_FALSE(trust::Verify(id.PublicKey(), msg, sig + "x"));
  EXPECT_FALSE(trust::Verify(id.PublicKey().substr(1), msg, sig));
  EXPECT_FALSE(trust::Verify("", msg, sig));
  EXPECT_FALSE(trust::Verify(id.PublicKey(), msg + "x", sig));
  EXPECT_FALSE(trust::Verify(std::string(32, '\0'), msg, sig));
  // Another key's signature of the same text.
  EXPECT_FALSE(trust::Verify(TIdentity::Generate("{peer}").PublicKey(), msg, sig));
}

TEST(Ed25519, PrivateKeyForTlsIsTheSameKey) {
  const TIdentity id = TIdentity::FromSeed(unhex(kVectors[1].Seed), "{peer}");
  std::string der = id.PrivateKeyDer();
  ASSERT_FALSE(der.empty());
  // d2i_AutoPrivateKey moves the pointer it is given past the bytes it has read, so it gets a
  // separate variable and der.data() stays usable for the wipe below.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* back = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
  // Wiped before the assertion, because a failing ASSERT returns from the test at once and would
  // leave the plain private key in memory. The decoded key no longer needs these bytes.
  OPENSSL_cleanse(der.data(), der.size());
  ASSERT_NE(back, nullptr);
  // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and negative values for keys it
  // cannot compare, so the result is checked against 1 and not taken as true or false.
  EXPECT_EQ(EVP_PKEY_eq(back, id.PrivateKey()), 1);
  // Passing nullptr to the decoder made it allocate a new key, which this test owns. The key from
  // id.PrivateKey() is only looked at and is not freed here.
  EVP_PKEY_free(back);
  EXPECT_EQ(EVP_PKEY_get_id(id.PrivateKey()), EVP_PKEY_ED25519);
}

TEST(Ed25519, WithoutKeyNothingIsSigned) {
  // A default-constructed identity has no key. The getters answer with empty strings, but Sign
  // throws, so a caller cannot mistake an empty result for a signature.
  const TIdentity none;
  EXPECT_FALSE(none.Valid());
  EXPECT_TRUE(none.PublicKey().empty());
  EXPECT_TRUE(none.Fingerprint().empty());
  EXPECT_TRUE(none.PrivateKeyDer().empty());
  EXPECT_THROW(none.Sign("x"), std::runtime_error);
  EXPECT_THROW(TIdentity::FromSeed("short", "{peer}"), std::runtime_error);
}

TEST(Codes, FingerprintAndVerificationCode) {
  const std::string a = unhex(kVectors[0].Public), b = unhex(kVectors[1].Public);
  // Values worked out apart from this code (Python's hashlib), so that a
  // change of the derivation, which would make two versions show different
  // codes, fails here.
  EXPECT_EQ(trust::Fingerprint(a), "21fe:31df:a154:a261:626b:f854:046f:d227");
  EXPECT_EQ(trust::VerificationCode(a, b), "17010 56085 21806 11415 05341");
  // The order of the two keys must not matter: each side passes its own key first, and both users
  // have to read the same digits to each other.
  EXPECT_EQ(trust::VerificationCode(b, a), trust::VerificationCode(a, b));
  EXPECT_NE(trust::VerificationCode(a, unhex(kVectors[2].Public)), trust::VerificationCode(a, b));
  // A key of the wrong length, here 31 bytes and below 33, gives an empty string instead of a code
  // that looks usable.
  EXPECT_EQ(trust::VerificationCode(a, b.substr(1)), "");
  EXPECT_EQ(trust::Fingerprint(a + "x"), "");
  // Fresh pairs: always five groups of five digits.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string code = trust::VerificationCode(TIdentity::Generate("{a}").PublicKey(),
                                                     TIdentity::Generate("{b}").PublicKey());
    // Five groups of five digits and four spaces make 25 + 4 = 29 characters. The spaces stand at
    // 5, 11, 17 and 23, the positions where c % 6 is 5. This is an ASSERT so that a wrong length
    // ends the test before the characters are looked at.
    ASSERT_EQ(code.size(), 29u) << code;
    for (size_t c = 0; c < code.size(); ++c)
      EXPECT_TRUE(c % 6 == 5 ? code[c] == ' ' : std::isdigit(uint8_t(code[c]))) << code;
    seen.insert(code);
  }
  // With 25 digits a chance repeat among twenty codes is out of the question in practice, so a
  // smaller set means that the code does not depend enough on the keys.
  EXPECT_EQ(seen.size(), 20u);
}

// The key file beside the settings. Every test gets its own home, so no real
// user's key store is touched.
class IdentityFile : public ::testing::Test {
protected:
  // Runs before each test body, so the variables already point into the temporary directory when
  // the first Open looks for the key store. The settings directory is made here as well, while the
  // key file itself is left for Open to create.
  void SetUp() override {
    platform::SetEnv("HOME", Tmp.Path());
    platform::SetEnv("XDG_CONFIG_HOME", Tmp.File("config"));
    platform::SetEnv("XDG_DATA_HOME", Tmp.File("data"));
    platform::MakeDirectories(Tmp.File("settings"));
  }
  std::string File() const { return TIdentity::FileNameIn(Tmp.File("settings") + "/"); }

  vltest::TTempDir Tmp;
  const std::string Id = "{6f9619ff-8b86-d011-b42d-00cf4fc964ff}";
};

TEST_F(IdentityFile, MadeAtFirstStartKeptSealedAndReadAgain) {
  const TIdentity made = TIdentity::Open(File(), Id);
  ASSERT_EQ(made.State(), TIdentity::isCreated) << made.Problem();
  ASSERT_TRUE(made.Valid());
  EXPECT_EQ(made.PeerId(), Id);

  // The seed is nowhere in the file, neither raw nor encoded.
  std::string der = made.PrivateKeyDer();
  // The DER form of an Ed25519 private key without optional fields is 48 bytes and ends in the
  // 32-byte seed, so the cut starts at 48 - 32 = 16.
  const std::string seed = der.substr(der.size() - 32);
  OPENSSL_cleanse(der.data(), der.size());
  const std::string text = vltest::ReadFile(File());
  for (const std::string& form : {seed, hex(seed), Base64Encode(seed)})
    EXPECT_EQ(text.find(form), std::string::npos);
#ifndef _WIN32
  // The mask keeps the nine read, write and execute bits and drops set-uid, set-gid and sticky.
  // What remains must be exactly 0600.
  EXPECT_EQ(fs::status(File()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  const TIdentity again = TIdentity::Open(File(), Id);
  EXPECT_EQ(again.State(), TIdentity::isLoaded) << again.Problem();
  EXPECT_EQ(again.PublicKey(), made.PublicKey());
  // Equal public keys alone would not show that the private half came back from the file. A new
  // signature that verifies under the first key does.
  const std::string sig = again.Sign("hello");
  EXPECT_TRUE(trust::Verify(made.PublicKey(), "hello", sig));
}

TEST_F(IdentityFile, UnreadableOrForeignFileIsReportedNeverReplaced) {
  const TIdentity made = TIdentity::Open(File(), Id);
  ASSERT_TRUE(made.Valid());
  // Kept as the base for the damaged variants, and written back later for the cases that need an
  // intact file.
  const std::string good = vltest::ReadFile(File());

  struct TCase {
    const char* Name;
    std::string Text;
    TIdentity::TState Expect;
  };
  std::string flipped = good;
  // Picks A, or B where an A already stands, so the byte is sure to change and yet stays a letter
  // of the Base64 alphabet. In a file of 300 bytes it is byte 160.
  flipped[good.size() / 2 + 10] = flipped[good.size() / 2 + 10] == 'A' ? 'B' : 'A';
  const std::vector<TCase> cases = {
      {"a byte of the sealed part changed", flipped, TIdentity::isUnreadable},
      {"cut", good.substr(0, good.size() / 2), TIdentity::isUnreadable},
      {"not a key file", "[Settings]\nName=x\n", TIdentity::isUnreadable},
      {"empty", "", TIdentity::isUnreadable},
      {"too large", std::string(64 * 1024, 'A'), TIdentity::isUnreadable},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case writes its own text first, so no case depends on what the one before left in the
    // file.
    platform::WriteFileAtomic(File(), c.Text);
    const TIdentity id = TIdentity::Open(File(), Id);
    EXPECT_EQ(id.State(), c.Expect);
    EXPECT_FALSE(id.Valid());
    EXPECT_NE(id.Problem().find(File()), std::string::npos) << id.Problem();
    // Open must leave the file as it found it. If it wrote a new key over one it could not read,
    // the old identity would be gone for good and peers that pinned it would see a stranger.
    EXPECT_EQ(vltest::ReadFile(File()), c.Text);
  }

  // Bound to its peer id: the settings' Id changed, or the file was copied.
  platform::WriteFileAtomic(File(), good);
  const TIdentity other = TIdentity::Open(File(), "{another-id}");
  EXPECT_EQ(other.State(), TIdentity::isOtherPeer);
  EXPECT_FALSE(other.Valid());
  // The message has to name the id the file was made for, not the one that was asked for.
  EXPECT_NE(other.Problem().find(Id), std::string::npos) << other.Problem();
  EXPECT_EQ(vltest::ReadFile(File()), good);

#ifndef _WIN32
  // The user's key store lost: the sealed key no longer opens.
  ASSERT_TRUE(fs::remove(Tmp.File("config") + "/velmora-keys/data.key"));
  const TIdentity lost = TIdentity::Open(File(), Id);
  EXPECT_EQ(lost.State(), TIdentity::isUnreadable);
  EXPECT_EQ(vltest::ReadFile(File()), good);
#endif
}

TEST_F(IdentityFile, RenewKeepsTheOldFilesBeside) {
  const TIdentity first = TIdentity::Open(File(), Id);
  const std::string firstText = vltest::ReadFile(File());
  const TIdentity second = TIdentity::Renew(File(), "{new-id}");
  ASSERT_EQ(second.State(), TIdentity::isCreated) << second.Problem();
  EXPECT_NE(second.PublicKey(), first.PublicKey());
  EXPECT_EQ(vltest::ReadFile(File() + ".old"), firstText);
  // A second renewal finds .old taken and must go on to .old2. Overwriting .old would destroy the
  // first identity, so its text is compared once more.
  const TIdentity third = TIdentity::Renew(File(), "{new-id}");
  EXPECT_TRUE(fs::exists(File() + ".old2"));
  EXPECT_EQ(vltest::ReadFile(File() + ".old"), firstText);

  // After two renewals the file in use holds the key of the latest one, and it opens under the new
  // id.
  const TIdentity reopened = TIdentity::Open(File(), "{new-id}");
  EXPECT_EQ(reopened.State(), TIdentity::isLoaded);
  EXPECT_EQ(reopened.PublicKey(), third.PublicKey());
}

} // namespace
