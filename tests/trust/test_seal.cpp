// Sealed envelopes: the primitives against their published vectors, and an
// envelope that any change on the way, another sender or another recipient
// turns into a refusal.

#include "common/text.h"
#include "trust/seal.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns hex text into bytes, two digits at a time: "a546" gives the bytes 0xa5 and 0x46. A single
// digit left at the end is ignored, and std::stoi throws if a pair does not start with a hex
// digit.
std::string hex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(Seal, X25519MatchesRfc7748) {
  struct TCase {
    const char* Name;
    // Raw bytes, 32 each for valid input. An empty Out means that X25519 must refuse the pair and
    // return an empty string.
    std::string Scalar, U, Out;
  };
  const TCase cases[] = {
      {"5.2 first", hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
       hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
       hex("c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552")},
      {"6.1 Alice with Bob",
       hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"),
       hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"),
       hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")},
      {"6.1 Bob with Alice",
       hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"),
       hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"),
       hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742")},
      // A low-order point gives the all-zero secret: refused.
      {"zero point", hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
       std::string(32, '\0'), ""},
      {"short key", std::string(31, 'a'), std::string(32, 'b'), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Compared as hex so that a failure prints readable text. A refusal turns into an empty string
    // on both sides.
    EXPECT_EQ(BytesToHex(trust::X25519(c.Scalar, c.U)), BytesToHex(c.Out));
  }
  // The scalar is the one from the "Alice with Bob" row, and the expected result is the U of the
  // "Bob with Alice" row. The two rows are thus the two halves of one exchange, which is why they
  // share the same Out.
  EXPECT_EQ(BytesToHex(trust::X25519Public(
                hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Seal, HkdfMatchesRfc5869) {
  // 22 bytes of 0x0b, the input key of both test cases below.
  const std::string ikm(22, '\x0b');
  // Test case 1, with salt and info. The 42 bytes asked for are more than one SHA-256 block of 32,
  // so the expand step has to run twice and give 10 bytes of its second block. A mistake in
  // chaining the blocks would show from byte 33 on.
  EXPECT_EQ(BytesToHex(trust::HkdfSha256(ikm, hex("000102030405060708090a0b0c"),
                                         hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Test case 3: no salt, no info.
  EXPECT_EQ(BytesToHex(trust::HkdfSha256(ikm, {}, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// Each test gets a new fixture and with it new random keys. Bob and Mallory share the id "bob" but
// not the key, so the tests can tell a check of the id from a check of the key.
class Envelope : public ::testing::Test {
protected:
  const trust::TIdentity Ann = trust::TIdentity::Generate("ann");
  const trust::TIdentity Bob = trust::TIdentity::Generate("bob");
  const trust::TIdentity Mallory = trust::TIdentity::Generate("bob"); // claims Bob's id

  // The default id is the "m1" that most tests pass to Open. A test that seals under another id
  // has to open with that same id, since the signature covers it.
  TJson sealForBob(const std::string& text, const std::string& id = "m1") {
    return trust::Seal(Ann, "bob", trust::AgreementPublicKey(Bob), id, text);
  }
};

TEST_F(Envelope, OnlyTheRecipientOpensAndOnlyTheSenderMakes) {
  const TJson e = sealForBob("secret text");
  const trust::TOpened ok = trust::Open(Bob, Ann.PublicKey(), "m1", e);
  EXPECT_EQ(ok.Result, trust::TOpened::soOk);
  EXPECT_EQ(ok.Plaintext, "secret text");
  EXPECT_EQ(DumpJson(e).find("secret"), std::string::npos);
  // A fresh ephemeral key each time: the same text seals differently.
  EXPECT_NE(DumpJson(sealForBob("secret text")), DumpJson(e));
  // Nothing, sealed, is still something.
  EXPECT_EQ(trust::Open(Bob, Ann.PublicKey(), "m2", sealForBob("", "m2")).Plaintext, "");

  // Reader is a reference to a fixture member, which outlives the table, so no identity is copied.
  struct TCase {
    const char* Name;
    const trust::TIdentity& Reader;
    std::string SenderKey;
    std::string MessageId;
    trust::TOpened::TResult Expect;
  };
  // Each row changes one thing against the call that succeeded above. The first three fail at the
  // signature. In the last the signature holds, because Mallory has the id that was signed for,
  // and only the decryption fails.
  const TCase cases[] = {
      // The relay writes another "from": the pinned key of that sender fails.
      {"another sender", Bob, Mallory.PublicKey(), "m1", trust::TOpened::soBadSignature},
      // Replayed under another message id.
      {"another message id", Bob, Ann.PublicKey(), "m9", trust::TOpened::soBadSignature},
      // Sent on to another copy: signed for "bob", which it is not.
      {"another recipient id", Ann, Ann.PublicKey(), "m1", trust::TOpened::soBadSignature},
      // A copy that claims Bob's id but has another key cannot read it.
      {"another key with the id", Mallory, Ann.PublicKey(), "m1", trust::TOpened::soUndecryptable},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const trust::TOpened r = trust::Open(c.Reader, c.SenderKey, c.MessageId, e);
    EXPECT_EQ(r.Result, c.Expect);
    // A refusal must not hand out any text, not even a part, to a caller that forgets to look at
    // Result.
    EXPECT_TRUE(r.Plaintext.empty());
  }
}

TEST_F(Envelope, EveryFlippedBitAndEveryCutIsCaught) {
  const TJson e = sealForBob("a message long enough to have a few blocks of ciphertext");
  for (const char* member : {trust::SealEphemeral, trust::SealCipher, trust::SealSignature}) {
    // The flips are made in the decoded bytes and encoded again, so each changed envelope is still
    // valid Base64 and has to be caught by its content, not by its spelling.
    const std::string raw = *Base64DecodeStrict(e[member].get<std::string>());
    // A step of 7 touches every byte at least once and keeps moving within the byte: bits 0, 7, 14
    // and 21 are byte 0 bit 0, byte 0 bit 7, byte 1 bit 6 and byte 2 bit 5.
    for (size_t bit = 0; bit < raw.size() * 8; bit += 7) {
      std::string changed = raw;
      changed[bit / 8] = char(changed[bit / 8] ^ (1 << (bit % 8)));
      TJson t = e;
      t[member] = Base64Encode(changed);
      // Only success is excluded, since the kind of refusal may differ with the member that was
      // changed.
      ASSERT_NE(trust::Open(Bob, Ann.PublicKey(), "m1", t).Result, trust::TOpened::soOk)
          << member << " bit " << bit;
    }
    TJson cut = e;
    cut[member] = Base64Encode(raw.substr(0, raw.size() - 1));
    EXPECT_NE(trust::Open(Bob, Ann.PublicKey(), "m1", cut).Result, trust::TOpened::soOk) << member;
  }
  // In turn: no members, another version, a number in place of text, and two values that are not
  // objects at all. Open has to report each as malformed and must not let a JSON exception out.
  for (const char* text : {R"({})", R"({"v":2,"epk":"","ct":"","sig":""})", R"({"v":1,"epk":7})",
                           R"([1,2])", R"("v")"}) {
    EXPECT_EQ(trust::Open(Bob, Ann.PublicKey(), "m1", TJson::parse(text)).Result,
              trust::TOpened::soMalformed)
        << text;
  }
  TJson noVersion = e;
  noVersion.erase(trust::SealVersion);
  EXPECT_EQ(trust::Open(Bob, Ann.PublicKey(), "m1", noVersion).Result, trust::TOpened::soMalformed);
}

TEST_F(Envelope, AgreementKeysAreStableAndBoundToTheIdentity) {
  // A fixed seed gives two separate objects with the same key, so the agreement key must follow
  // from the seed alone and not from anything random.
  const std::string seed(32, '\x42');
  const trust::TIdentity a = trust::TIdentity::FromSeed(seed, "a");
  const trust::TIdentity again = trust::TIdentity::FromSeed(seed, "a");
  EXPECT_EQ(trust::AgreementPublicKey(a).size(), trust::AgreementKeySize);
  EXPECT_EQ(trust::AgreementPublicKey(a), trust::AgreementPublicKey(again));
  EXPECT_NE(trust::AgreementPublicKey(a), trust::AgreementPublicKey(Ann));
  // The binding is made with the identity's private key and checked with its public key. The two
  // refusals below each swap one of the checked values and keep the binding as it is.
  const std::string binding = trust::BindAgreementKey(a);
  EXPECT_TRUE(trust::CheckAgreementKey(a.PublicKey(), trust::AgreementPublicKey(a), binding));
  // A carrier that slips in its own agreement key, or another identity's
  // binding, is caught.
  EXPECT_FALSE(trust::CheckAgreementKey(a.PublicKey(), trust::AgreementPublicKey(Ann), binding));
  EXPECT_FALSE(trust::CheckAgreementKey(Ann.PublicKey(), trust::AgreementPublicKey(a), binding));
  EXPECT_TRUE(trust::AgreementPublicKey(trust::TIdentity()).empty());
  EXPECT_THROW(trust::Seal(trust::TIdentity(), "bob", trust::AgreementPublicKey(Bob), "m", "x"),
               std::runtime_error);
  // The key has the right length of 32 bytes, so a length check alone would let it pass. Seal
  // throws here and returns no envelope.
  EXPECT_THROW(trust::Seal(Ann, "bob", std::string(32, '\0'), "m", "x"), std::runtime_error);
}

} // namespace
