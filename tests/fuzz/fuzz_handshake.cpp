// libFuzzer target for the accepting end of a LAN connection: the first
// byte that tells a TLS ClientHello from a plain frame, the TLS handshake of
// a copy with a key (what a peer sends before it is authenticated), and the
// plain frame after it. The bytes come through a socket pair inside the
// process, so nothing leaves it.
//
// The first input byte picks the setting, the rest is what the peer sends:
//   bit 0  this copy has a key (else a ClientHello is refused unread)
//   bit 1  plain connections are refused
//   bit 2  the sender's id is pinned, so its plain frames are a downgrade

#include "core/lanlink.h"
#include "core/wire.h"
#include "trust/tlscontext.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

const std::string OwnId = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

struct TSetup {
  TSetup() : Shared(std::make_shared<TVLShared>()) {
    // A fixed key: each run sees the same certificate.
    const unsigned char seed[32] = {7};
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    Context = std::make_shared<TTlsContext>(key, OwnId);
    EVP_PKEY_free(key);
    Limits.HandshakeDeadlineMs = 200;
    Limits.FrameDeadlineMs = 200;
  }
  std::shared_ptr<TVLShared> Shared;
  std::shared_ptr<const TTlsContext> Context;
  TVLLimits Limits;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TSetup setup;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  auto trust = std::make_shared<TLanTrust>();
  if (mode & 1) trust->Context = setup.Context;
  trust->RefusePlain = (mode & 2) != 0;
  const bool pinned = (mode & 4) != 0;
  trust->HasKey = [pinned](const std::string&) { return pinned; };
  trust->Accepts = [](const std::string&, const std::string&) { return true; };

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The peer's bytes are all in before the accepting end reads, and then
  // its end is closed: a handshake waiting for more ends at once.
  const size_t n = size - 1;
  if (n > 0 && ::write(fds[1], data + 1, n) != ssize_t(n)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
  }
  ::shutdown(fds[1], SHUT_WR);
  LanServeConnection(*setup.Shared, fds[0], "10.0.0.9", setup.Limits, trust);
  ::close(fds[1]);
  setup.Shared->Events.Clear();
  return 0;
}
