#pragma once
// Client of the Internet relay: one blocking HTTP(S) connection per instance,
// kept open between requests, used by one thread only.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

class TVLSettings;

// A failed relay exchange. HttpStatus is the status of the answer that
// caused it, or 0 when no answer arrived.
class EWanError : public std::runtime_error {
public:
  EWanError(int32_t httpStatus, const std::string& message)
      : std::runtime_error(message), HttpStatus(httpStatus) {}
  int32_t HttpStatus;
};

// Trims spaces and control characters; puts "http://" in front when there
// is no "://"; appends "/api.php" (or "api.php" after a slash) unless the
// address already ends with ".php" in any case. Empty stays empty.
std::string NormalizeRelayUrl(const std::string& address);

class TWanRelay {
public:
  using TJson = nlohmann::ordered_json;

  TWanRelay(const std::string& address, const std::string& key, const std::string& id,
            const std::string& secret, int32_t timeoutMs);
  ~TWanRelay();
  TWanRelay(const TWanRelay&) = delete;
  TWanRelay& operator=(const TWanRelay&) = delete;

  // The answer object of "poll"; the body is presence plus "ack".
  TJson Poll(const TJson& presence, int64_t ack);
  void Send(const std::string& toId, const TJson& message);
  void Depart();
  // Returns the number of bytes of the file the relay holds from the start.
  int64_t Upload(const std::string& transferId, const std::string& toId, int64_t size, int64_t offset,
                 const void* buffer, size_t count);
  // False when the relay does not know the transfer; otherwise appends the
  // answer's bytes to target (nothing when none have arrived yet).
  bool Download(const std::string& transferId, int64_t offset, std::string& target, int64_t& total,
                int64_t& avail);
  void FileDone(const std::string& transferId);

  const std::string& Url() const { return EndpointUrl; }
  // What TLS certificates are checked against: the system's trusted
  // certificates, or, as with other OpenSSL programs, the file named by
  // SSL_CERT_FILE and the folder named by SSL_CERT_DIR when those are set
  // (how a user with a private CA points us at it).
  const std::string& CaFile() const { return CaFileName; }

private:
  struct TClient;
  int32_t request(const std::string& method, const std::string& action, const std::string& query,
                  const std::string& contentType, const std::string* body, std::string& answer,
                  std::string* totalHeader = nullptr, std::string* availHeader = nullptr);
  TJson postJson(const std::string& action, const std::string& query, const TJson* body);
  void resetClient();
  // Percent-encoded for a query value.
  std::string Escape(const std::string& value);

  std::unique_ptr<TClient> Client;
  std::string EndpointUrl;
  std::string Key;
  std::string Id;
  std::string Secret;
  int32_t TimeoutMs;
  bool ConnectionUsed = false;
  std::string CaFileName;
  std::string CaDirName;
};

// A relay client for the settings as they are now, with a 10000 ms limit.
std::unique_ptr<TWanRelay> MakeRelay(const TVLSettings& settings);

// Loads and starts libcurl once per process (later calls do nothing). The
// engine calls it when the relay first starts, before the relay thread; a
// TWanRelay calls it too, as a safety net only. Throws std::runtime_error
// when libcurl cannot be loaded or started.
void WanGlobalInit();
