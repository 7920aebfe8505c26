#include "common/thread.h"

#include <chrono>
#include <stdexcept>

TVLThread::TVLThread(std::shared_ptr<TThreadGroup> group) : Owner(std::move(group)) {
  Owner->ThreadCount.fetch_add(1);
}

TVLThread::~TVLThread() {
  Native.reset(); // a handle never joined is let go (the platform's rule)
  Owner->ThreadCount.fetch_sub(1);
}

void TVLThread::run() noexcept {
  // Errors never leave a worker: each turns into an event inside Execute, or
  // into silence here.
  try {
    Execute();
  } catch (...) {
  }
}

void TVLThread::Start() {
  if (Native) throw std::runtime_error("Thread already started");
  Native = Owner->StartThread([this] { run(); }, ThreadStackSize);
}

void TVLThread::WaitFor() {
  if (Native) Native->Join();
}

void TVLThread::StartFree(std::unique_ptr<TVLThread> thread) {
  TVLThread* self = thread.get();
  // A local handle: the object may be gone before the start even returns.
  std::unique_ptr<TNativeHandle> native = self->Owner->StartThread(
      [self] {
        self->run();
        delete self;
      },
      ThreadStackSize);
  thread.release();
  native->Detach();
}

// ---- worker pool ---------------------------------------------------------------

namespace {

class TPoolThread : public TVLThread {
public:
  TPoolThread(std::shared_ptr<TThreadGroup> group, TWorkPool& pool)
      : TVLThread(std::move(group)), Pool(pool) {}

protected:
  void Execute() override {
    TWorkPool::TJob job;
    while (Pool.Next(job, Group().Stopping)) {
      // A job reports its own failures; one that throws still frees the
      // worker for the next.
      try {
        job(Group());
      } catch (...) {
      }
      job = nullptr;
    }
  }

private:
  TWorkPool& Pool; // owned by the block this thread holds
};

} // namespace

void TWorkPool::Post(const std::shared_ptr<TThreadGroup>& group, TJob job, int max) {
  bool start = false;
  {
    std::lock_guard<std::mutex> g(Lock);
    Jobs.push_back(std::move(job));
    // Every queued job needs an idle worker of its own, or a new one.
    if (Idle < int(Jobs.size()) && Workers < max) {
      ++Workers;
      start = true;
    }
  }
  if (!start) {
    Signal.notify_one();
    return;
  }
  try {
    TVLThread::StartFree(std::make_unique<TPoolThread>(group, *this));
  } catch (const std::exception&) {
    std::unique_lock<std::mutex> g(Lock);
    --Workers;
    if (Workers > 0) return; // a running worker takes it in turn
    // Nobody will: the job just queued (each pool has one posting thread)
    // goes back to the caller as a failure.
    TJob dropped = std::move(Jobs.back());
    Jobs.pop_back();
    g.unlock();
    throw;
  }
}

void TWorkPool::WakeAll() {
  { std::lock_guard<std::mutex> g(Lock); }
  Signal.notify_all();
}

bool TWorkPool::Next(TJob& job, const std::atomic<bool>& stopping) {
  std::unique_lock<std::mutex> g(Lock);
  ++Idle;
  for (;;) {
    if (!Jobs.empty()) {
      job = std::move(Jobs.front());
      Jobs.pop_front();
      --Idle;
      return true;
    }
    if (stopping.load()) break;
    if (Signal.wait_for(g, std::chrono::milliseconds(IdleMs)) == std::cv_status::timeout &&
        Jobs.empty() && Workers > Keep)
      break;
  }
  --Idle;
  --Workers;
  return false;
}
