#pragma once
// Worker threads of the engine. Internal to core/.
//
// Every worker counts itself in TVLShared::ThreadCount from construction to
// destruction and holds the shared block by shared_ptr, never the engine, so
// a worker that outlives the engine touches nothing that was freed.

#include "core/vlcore.h"
#include "platform/platform.h"

#include <atomic>
#include <memory>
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

// Reads one frame from an accepted connection and hands it over as an event.
class TConnThread : public TVLThread {
public:
  TConnThread(std::shared_ptr<TVLShared> shared, TSocket socket, std::string remoteAddress);
  ~TConnThread() override;

protected:
  void Execute() override;

private:
  TSocket Socket;
  std::string RemoteAddress;
};

// One outgoing frame to one peer (and, for file data, the file after it).
class TSendThread : public TVLThread {
public:
  TSendThread(std::shared_ptr<TVLShared> shared, std::string address, uint16_t port,
              std::string peerId, std::string payload, std::string transferId,
              std::string filePath, bool isPing);

protected:
  void Execute() override;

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

// TCP acceptor: one TConnThread per accepted connection.
class TTcpServerThread : public TVLThread {
public:
  TTcpServerThread(std::shared_ptr<TVLShared> shared, TSocket socket);
  ~TTcpServerThread() override;

protected:
  void Execute() override;

private:
  TSocket Socket;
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
  void reportDone(int64_t bytes, const std::string& errorText);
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
