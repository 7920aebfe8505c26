#pragma once
// Worker threads of the engine. Internal to core/.
//
// Every worker counts itself in TVLShared::ThreadCount from construction to
// destruction and holds the shared block by shared_ptr, never the engine, so
// a worker that outlives the engine touches nothing that was freed.

#include "core/vlcore.h"
#include "platform/platform.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TVLThread {
public:
  explicit TVLThread(std::shared_ptr<TVLShared> shared);
  virtual ~TVLThread();
  TVLThread(const TVLThread&) = delete;
  TVLThread& operator=(const TVLThread&) = delete;

  // Owned threads: started here, asked to end with Terminate, joined with
  // WaitFor, freed by the owner.
  void Start();
  void Terminate() { TerminateFlag = true; }
  void WaitFor();

  // Self-freeing threads: the thread deletes the object when Execute
  // returns. Throws std::runtime_error (and frees the object) when the
  // system refuses a new thread.
  static void StartFree(std::unique_ptr<TVLThread> thread);

protected:
  virtual void Execute() = 0;
  bool Terminated() const { return TerminateFlag.load(); }

  std::shared_ptr<TVLShared> Shared;

private:
  void run() noexcept;
  std::atomic<bool> TerminateFlag{false};
  platform::TNativeThread Native;
};

// Long-lived workers for jobs that each take one connection. A job goes to
// an idle worker; when none is idle a new one starts, up to the pool's
// limit, so a slow peer never holds up another; only beyond the limit do
// jobs wait their turn. Workers above Keep end after IdleMs without work;
// every worker ends once the engine stops and nothing is queued. The pool
// lives in TVLShared, so it outlives every worker.
class TWorkPool {
public:
  // Run by a worker with the shared block it holds.
  using TJob = std::function<void(TVLShared&)>;
  TWorkPool(int keep, int idleMs) : Keep(keep), IdleMs(idleMs) {}

  // Throws std::runtime_error (and drops the job) when no worker runs and
  // none could be started.
  void Post(const std::shared_ptr<TVLShared>& shared, TJob job, int max);
  // Wakes the idle workers so that they see the engine stopping.
  void WakeAll();
  // Takes the next job for a worker; false when the worker is to end.
  bool Next(TJob& job, const std::atomic<bool>& stopping);

private:
  const int Keep;
  const int IdleMs;
  std::mutex Lock;
  std::condition_variable Signal;
  std::deque<TJob> Jobs;
  int Workers = 0;
  int Idle = 0;
};

// One accepted connection: reads its frame and hands it over as an event
// (or receives the file that follows a "filedata" frame). It holds one of
// the acceptor's connection places (TVLShared::TakeConnection) and gives it
// back, with the socket, when it is freed.
class TConnJob {
public:
  TConnJob(TSocket socket, std::string remoteAddress, int frameDeadlineMs)
      : Socket(socket), RemoteAddress(std::move(remoteAddress)), FrameDeadlineMs(frameDeadlineMs) {}
  ~TConnJob();
  TConnJob(const TConnJob&) = delete;
  TConnJob& operator=(const TConnJob&) = delete;
  void Run(TVLShared& shared);

  std::weak_ptr<TVLShared> Owner; // for giving the place back

private:
  TSocket Socket;
  std::string RemoteAddress;
  int FrameDeadlineMs;
};

// One outgoing frame to one peer (and, for file data, the file after it), on
// a connection of its own.
class TSendJob {
public:
  TSendJob(std::string address, uint16_t port, std::string peerId, std::string payload,
           std::string transferId, std::string filePath, bool isPing)
      : Address(std::move(address)), Port(port), PeerId(std::move(peerId)), Payload(std::move(payload)),
        TransferId(std::move(transferId)), FilePath(std::move(filePath)), IsPing(isPing) {}
  void Run(TVLShared& shared);

private:
  std::string Address;
  uint16_t Port;
  std::string PeerId;
  std::string Payload;
  std::string TransferId;
  std::string FilePath;
  bool IsPing;
  int64_t Sent = 0;
};

// The data loops. SendFileData streams the file after the "filedata" frame
// and waits for the "fileack"; it throws with the failure text. ReceiveFileData
// handles a whole "filedata" connection and reports through events.
void SendFileData(TVLShared& shared, TSocket socket, const std::string& fid, const std::string& path,
                  int64_t& sent);
void ReceiveFileData(TVLShared& shared, TSocket socket, const TJson& frame);

// Discovery receiver: owns the bound UDP socket and closes it when it ends.
class TUdpThread : public TVLThread {
public:
  TUdpThread(std::shared_ptr<TVLShared> shared, TSocket socket, std::string ownId);
  ~TUdpThread() override;

protected:
  void Execute() override;

private:
  TSocket Socket;
  std::string OwnId;
};

// TCP acceptor: one reader job per accepted connection, within the limits; a
// connection over them is closed at once.
class TTcpServerThread : public TVLThread {
public:
  TTcpServerThread(std::shared_ptr<TVLShared> shared, TSocket socket, const TVLLimits& limits);
  ~TTcpServerThread() override;

  // Pause after a failed accept (out of descriptors, say): the listener stays
  // readable, and trying again at once would spin a core.
  static constexpr int AcceptBackoffMs = 100;

protected:
  void Execute() override;

private:
  TSocket Socket;
  TVLLimits Limits;
  std::vector<char> InlineBuffer; // frames read by the acceptor itself
};

class TWanRelay;
class TVLSettings;

// The relay connection: sends queued messages, polls every 2 s (at once when
// woken; every 150 ms around a file hand-off and while relay files move),
// posts the messages and the user list it brings back.
class TWanThread : public TVLThread {
public:
  TWanThread(std::shared_ptr<TVLShared> shared, const TVLSettings& settings);
  ~TWanThread() override;
  void Wake() { Shared->WakeRelay(); }

protected:
  void Execute() override;

private:
  void sendQueued();
  void poll();
  void setStatus(const std::string& text);
  void waitWake(int timeoutMs);

  std::unique_ptr<TWanRelay> Relay;
  int64_t LastSeq = 0;
  std::string Status;
  bool Ending = false; // the last sends and "depart" after the loop
  // Polls come fast until this tick: a file offer or acceptance went or came.
  int64_t FastUntil = 0;
};

// The new messages of a poll answer, in order: each element of "msgs" with
// a "seq" above lastSeq advances it, and those with a "data" object are
// returned. Removes "msgs" from the answer.
std::vector<TJson> TakeRelayMessages(TJson& answer, int64_t& lastSeq);

// One file moving through the relay; frees itself when done.
class TWanFileThread : public TVLThread {
public:
  TWanFileThread(std::shared_ptr<TVLShared> shared, const TVLSettings& settings, std::string peerId,
                 std::string transferId, std::string path, int64_t size);
  ~TWanFileThread() override;

  static constexpr size_t ChunkSize = 262144;
  static constexpr int RetryMs = 2000;
  static constexpr int WaitMs = 500;
  static constexpr int64_t SilenceLimitMs = 120000;
  static constexpr int MaxStalls = 5;
  // How long a finished upload waits for the receiver's "fileack", unless
  // VELMORA_RELAY_ACK_WAIT_MS says otherwise (tests).
  static constexpr int64_t AckWaitMs = 600000;
  static int64_t ackWaitMs();

protected:
  void checkCancel();
  bool cancelled();
  void reportProgress(int64_t bytes, bool force);
  // savedAs: where a completed download ended up, when not at Path.
  void reportDone(int64_t bytes, const std::string& errorText, const std::string& savedAs = {});
  // Sleeps, but wakes early for a stop or a cancel.
  void pause(int ms);

  std::unique_ptr<TWanRelay> Relay;
  std::string PeerId;
  std::string TransferId;
  std::string Path;
  int64_t Size;
  int64_t LastProgressTick = 0;
};

class TWanUploadThread : public TWanFileThread {
public:
  using TWanFileThread::TWanFileThread;

protected:
  void Execute() override;
};

class TWanDownloadThread : public TWanFileThread {
public:
  using TWanFileThread::TWanFileThread;

protected:
  void Execute() override;
};
