#pragma once
// Client of the Internet relay: one blocking HTTP(S) connection per instance,
// kept open between requests, used by one thread only.

#include "common/json.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class TVLSettings;

// A failed relay exchange. HttpStatus is the status of the answer that
// caused it, or 0 when no answer arrived.
class EWanError : public std::runtime_error {
public:
  EWanError(int32_t httpStatus, const std::string& message)
      : std::runtime_error(message), HttpStatus(httpStatus) {}
  int32_t HttpStatus;
};

// A download that expected the transfer to begin at a resume's offset, from
// a relay where it began at Start (the sender sent the whole file). Nothing
// was dropped on the relay: the receiver may take the file from Start.
class EWanStartDiffers : public EWanError {
public:
  EWanStartDiffers(int64_t start, const std::string& message)
      : EWanError(409, message), Start(start) {}
  int64_t Start;
};

// Trims spaces and control characters; puts "http://" in front when there
// is no "://"; appends "/api.php" (or "api.php" after a slash) unless the
// address already ends with ".php" in any case. Empty stays empty.
std::string NormalizeRelayUrl(const std::string& address);

// The most that is kept of a JSON answer (poll, send, depart, filedone,
// upload); a longer one fails the request.
constexpr size_t MaxRelayAnswer = 8u << 20;
// A download answer may carry what is left of the file, but never more than
// this, plus MaxRelayAnswerMargin for a relay that sends a little extra.
constexpr size_t MaxDownloadAnswer = 16u << 20;
constexpr size_t MaxRelayAnswerMargin = 65536;
// Requests without file data end this many times TimeoutMs after they began,
// however slowly the relay keeps sending.
constexpr int32_t RelayDeadlineFactor = 6;
// Seconds a poll asks the relay to hold its answer until a message for us
// arrives ("wait"); a relay that does not hold polls answers at once.
constexpr int32_t RelayPollWaitSeconds = 2;
constexpr int32_t MaxRelayPollWaitSeconds = 30;

// The answer of a JSON action: the object when Status is 200; otherwise,
// and for anything but a JSON object, EWanError with the texts of the
// relay's failure table.
TJson ReadRelayAnswer(int32_t status, const std::string& body);
// The answer of "upload": the relay's "size" for 200 and 409 (0 when
// absent); EWanError otherwise.
int64_t ReadUploadAnswer(int32_t status, const std::string& body);

// Ends a relay client's wait from another thread: the exchange under way
// (or the next one, when none is) looks at its cancel and interrupt rules at
// once instead of at its next deadline. Held by shared_ptr, so that the
// party that wakes may outlive the client.
class TWanWaker {
public:
  // Any thread, any time; never blocks on the exchange.
  void Wake();

private:
  friend class TWanRelay;
  std::mutex Lock;
  // The multi handle the client waits in; null once the client is gone. The
  // waker holds it while it calls curl, so it is not freed meanwhile.
  std::shared_ptr<void> Multi;
};

class TWanRelay {
public:
  using TJson = ::TJson;

  TWanRelay(const std::string& address, const std::string& key, const std::string& id,
            const std::string& secret, int32_t timeoutMs);
  ~TWanRelay();
  TWanRelay(const TWanRelay&) = delete;
  TWanRelay& operator=(const TWanRelay&) = delete;

  // The answer object of "poll"; the body is presence plus "ack". With
  // waitSeconds > 0 the relay may hold the answer that long until a message
  // arrives, except for the first poll and the one after a failure, which
  // must show at once whether the relay is there.
  TJson Poll(const TJson& presence, int64_t ack, int32_t waitSeconds = 0);
  // The pause before the next poll in a cycle of intervalMs: what is left of
  // the cycle after the last poll; 0 when that poll brought new messages (more
  // may follow); the whole cycle after a failed poll.
  int32_t PauseAfterPoll(int32_t intervalMs) const;
  void Send(const std::string& toId, const TJson& message);
  void Depart();
  // Returns the number of bytes of the file the relay holds from the start.
  // ahead: the relay may keep an upload past what it holds until the ones
  // before it arrive (a relay that announced "upload_ahead"). start > 0: a
  // resume, whose first upload at that offset makes the transfer there (a
  // relay that announced "resume").
  int64_t Upload(const std::string& transferId, const std::string& toId, int64_t size,
                 int64_t offset, const void* buffer, size_t count, bool ahead = false,
                 int64_t start = 0);
  // False when the relay does not know the transfer; otherwise appends the
  // answer's bytes to target (nothing when none have arrived yet). An answer
  // longer than maxBytes (at most MaxDownloadAnswer) plus
  // MaxRelayAnswerMargin fails. start >= 0: the transfer is expected to
  // begin there; EWanStartDiffers when it began elsewhere.
  bool Download(const std::string& transferId, int64_t offset, std::string& target, int64_t& total,
                int64_t& avail, int64_t maxBytes = int64_t(MaxDownloadAnswer), int64_t start = -1);
  void FileDone(const std::string& transferId);

  const std::string& Url() const { return EndpointUrl; }
  // A client of the same relay with the same identity, limits and cancel
  // rule, on a connection of its own.
  std::unique_ptr<TWanRelay> Clone() const;
  // What TLS certificates are checked against: the system's trusted
  // certificates, or, as with other OpenSSL programs, the file named by
  // SSL_CERT_FILE and the folder named by SSL_CERT_DIR when those are set
  // (how a user with a private CA points us at it).
  const std::string& CaFile() const { return CaFileName; }

  // Asked often while an exchange runs (from the calling thread); when it
  // returns true the exchange ends with EWanError(0, "Relay unreachable:
  // stopped") and is not retried. Stopped() then tells so. A held poll ends
  // at once; another exchange may first finish within graceMs, so that a
  // relay that answers gets its answer read. Overdue() tells whether the
  // exchange cut short had waited longer than a relay that answers takes
  // (graceMs past its hold): only then was the relay stuck.
  void SetCancel(std::function<bool()> cancel, int32_t graceMs = 0) {
    Cancel = std::move(cancel);
    CancelGraceMs = graceMs;
  }
  bool Stopped() const { return LastStopped; }
  bool Overdue() const { return LastStopped && LastOverdue; }
  // Asked often while the relay holds a poll: when it returns true the held
  // poll is given up (its connection closed) and asked again at once without
  // a wait, so that what the caller has to send need not wait for it.
  void SetInterrupt(std::function<bool()> interrupt) { Interrupt = std::move(interrupt); }
  // The waker of this client. Once it is asked for, every party that makes
  // the cancel or interrupt rule true must call its Wake(): exchanges then
  // sleep until their next deadline instead of looking every 50 ms.
  std::shared_ptr<TWanWaker> Waker();

private:
  struct TClient;
  struct TExchange;
  // One request, following redirects within the relay's own origin. With
  // fileData false the request has an overall deadline as well.
  int32_t request(const std::string& method, const std::string& action, const std::string& query,
                  const std::string& contentType, const std::string* body, std::string& answer,
                  bool fileData, size_t maxAnswer, std::string* totalHeader = nullptr,
                  std::string* availHeader = nullptr, int32_t heldMs = 0);
  // One exchange at one address, with the one retry on a stale connection.
  int32_t exchange(TExchange& x, std::string& answer);
  TJson postJson(const std::string& action, const std::string& query, const TJson* body,
                 int32_t heldMs = 0);
  void resetClient();
  // Percent-encoded for a query value.
  std::string Escape(const std::string& value);

  std::unique_ptr<TClient> Client;
  std::shared_ptr<TWanWaker> WakeBlock;
  std::string EndpointUrl;
  std::string Key;
  std::string Id;
  std::string Secret;
  int32_t TimeoutMs;
  bool ConnectionUsed = false;
  bool LastStopped = false;
  bool LastOverdue = false;
  std::function<bool()> Cancel;
  int32_t CancelGraceMs = 0;
  std::function<bool()> Interrupt;
  bool LastInterrupted = false;
  // The last poll: when it ran, whether it succeeded and brought new messages.
  int64_t PollStartMs = 0;
  int64_t PollEndMs = 0;
  bool PollOk = false;
  bool PollBroughtNew = false;
  std::string CaFileName;
  std::string CaDirName;
};

// What a relay says in each poll answer about what it takes. An older
// service says none of it, and gets what such a service always got.
struct TRelayAnnounced {
  // "upload_ahead": uploads it keeps past what it holds until the ones
  // before them arrive (at most 16 are counted); 0 for none.
  int32_t UploadAhead = 0;
  // "resume": transfers may begin past offset 0 and downloads check where.
  bool Resume = false;
  // "max_chunk": the largest upload it takes, 0 when it did not say.
  int64_t MaxChunk = 0;
};
// Members that are missing or not positive whole numbers say nothing.
TRelayAnnounced ReadRelayAnnounced(const TJson& pollAnswer);

// Uploads of one transfer with the chunks after the one asked for under way
// alongside it, each on a relay connection of its own, for a relay that
// takes uploads ahead of what it holds. Upload() stands in for
// TWanRelay::Upload, called for one chunk after the other by one thread;
// with depth 1 it is just that. A chunk sent ahead that the relay did not
// store whole is sent again when it is asked for.
class TWanUploadPipe {
public:
  // Reads up to length bytes of the file at offset; fewer only at its end.
  using TRead = std::function<size_t(int64_t offset, char* buffer, size_t length)>;
  // start > 0: a resumed transfer, made by its first upload at start.
  TWanUploadPipe(TWanRelay& relay, int32_t depth, TRead read, int64_t start = 0);
  ~TWanUploadPipe();
  TWanUploadPipe(const TWanUploadPipe&) = delete;
  TWanUploadPipe& operator=(const TWanUploadPipe&) = delete;

  int64_t Upload(const std::string& transferId, const std::string& toId, int64_t size,
                 int64_t offset, const void* buffer, size_t count);

private:
  struct TLane {
    std::unique_ptr<TWanRelay> Relay;
    std::future<int64_t> Result;
    std::string Data;
    int64_t Offset = -1;
    bool Busy = false;
  };
  // A lane with no request under way (waiting for one that nobody wants any
  // more when all are busy), or null when all carry wanted chunks.
  TLane* freeLane(int64_t from, int64_t to, size_t count, bool mayWait);
  void start(TLane& lane, const std::string& transferId, const std::string& toId, int64_t size,
             int64_t offset, bool ahead);

  TWanRelay& Main;
  int32_t Depth;
  TRead Read;
  int64_t Start;
  std::vector<TLane> Lanes;
};

// A relay client for the settings as they are now, with a 10000 ms limit.
std::unique_ptr<TWanRelay> MakeRelay(const TVLSettings& settings);

// Loads and starts libcurl once per process (later calls do nothing). The
// engine calls it when the relay first starts, before the relay thread; a
// TWanRelay calls it too, as a safety net only. Throws std::runtime_error
// when libcurl cannot be loaded or started.
void WanGlobalInit();
