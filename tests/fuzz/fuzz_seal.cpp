// libFuzzer target for the sealed envelope reader: whatever a relay hands
// over as an envelope is opened against fixed keys without a crash, and only
// an envelope its sender really made for us opens.

#include "trust/seal.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const trust::TIdentity& sender() {
  static const trust::TIdentity id = trust::TIdentity::FromSeed(std::string(32, 's'), "sender");
  return id;
}
const trust::TIdentity& recipient() {
  static const trust::TIdentity id = trust::TIdentity::FromSeed(std::string(32, 'r'), "recipient");
  return id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TJson j;
  if (ParseJsonObject(text, j)) {
    const trust::TOpened r = trust::Open(recipient(), sender().PublicKey(), "m1", j);
    check(r.Result == trust::TOpened::soOk || r.Plaintext.empty());
    check(r.Result != trust::TOpened::soOk || r.Plaintext.size() <= trust::MaxSealedBytes);
  }
  // The input as a plaintext: it opens to itself, and only for its id.
  if (size <= 4096) {
    const TJson e =
        trust::Seal(sender(), "recipient", trust::AgreementPublicKey(recipient()), "m1", text);
    const trust::TOpened r = trust::Open(recipient(), sender().PublicKey(), "m1", e);
    check(r.Result == trust::TOpened::soOk && r.Plaintext == text);
    check(trust::Open(recipient(), sender().PublicKey(), "m2", e).Result ==
          trust::TOpened::soBadSignature);
  }
  return 0;
}
