#pragma once
// Worker threads: a thread base with a fixed stack size, counted in the
// block of state its owner shares with it, and a pool of long-lived workers.
//
// The standard library cannot set a thread's stack size and this folder
// knows no operating system, so the native thread comes from above: whoever
// makes a TThreadGroup gives it the way to start one (the engine passes the
// platform layer's thread). Every worker counts itself in the group from
// construction to destruction and holds the group by shared_ptr, so a worker
// that outlives its owner touches nothing that was freed.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// Thread stack size of every worker.
constexpr size_t ThreadStackSize = 4194304;

// A started native thread, to be waited for or let go.
class TNativeHandle {
public:
  virtual ~TNativeHandle() = default;
  virtual void Join() = 0;
  virtual void Detach() = 0;
};

// Starts body on a new native thread with a stack of stackSize bytes.
// Throws std::runtime_error when the system refuses.
using TThreadStart =
    std::function<std::unique_ptr<TNativeHandle>(std::function<void()> body, size_t stackSize)>;

// What every worker of one owner shares: how threads start, the flag that
// asks them all to end, and how many are alive.
struct TThreadGroup {
  explicit TThreadGroup(TThreadStart start) : StartThread(std::move(start)) {}
  virtual ~TThreadGroup() = default;
  TThreadGroup(const TThreadGroup&) = delete;
  TThreadGroup& operator=(const TThreadGroup&) = delete;

  const TThreadStart StartThread;
  std::atomic<bool> Stopping{false};
  std::atomic<int32_t> ThreadCount{0};
};

class TVLThread {
public:
  explicit TVLThread(std::shared_ptr<TThreadGroup> group);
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
  TThreadGroup& Group() const { return *Owner; }

private:
  void run() noexcept;
  std::atomic<bool> TerminateFlag{false};
  std::shared_ptr<TThreadGroup> Owner;
  std::unique_ptr<TNativeHandle> Native;
};

// A worker that holds its owner's block by its own type (a TThreadGroup
// that carries more shared state).
template <class TBlock> class TWorkerOf : public TVLThread {
protected:
  explicit TWorkerOf(std::shared_ptr<TBlock> block) : TVLThread(block), Shared(std::move(block)) {}
  std::shared_ptr<TBlock> Shared;
};

// Long-lived workers for jobs that each take one connection. A job goes to
// an idle worker; when none is idle a new one starts, up to the pool's
// limit, so a slow peer never holds up another; only beyond the limit do
// jobs wait their turn. Workers above Keep end after IdleMs without work;
// every worker ends once the group stops and nothing is queued. The pool
// lives in the group's block, so it outlives every worker.
class TWorkPool {
public:
  // Run by a worker with the group it holds.
  using TJob = std::function<void(TThreadGroup&)>;
  TWorkPool(int keep, int idleMs) : Keep(keep), IdleMs(idleMs) {}

  // Throws std::runtime_error (and drops the job) when no worker runs and
  // none could be started.
  void Post(const std::shared_ptr<TThreadGroup>& group, TJob job, int max);
  // Wakes the idle workers so that they see the group stopping.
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
