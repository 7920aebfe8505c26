// Worker threads and the pool, on std::thread standing in for the platform's
// threads (which is what the group's start function is for).

#include "common/thread.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

class TStdThread : public TNativeHandle {
public:
  void Join() override {
    if (Thread.joinable()) Thread.join();
  }
  void Detach() override {
    if (Thread.joinable()) Thread.detach();
  }
  std::thread Thread;
};

struct TGroup : TThreadGroup {
  TGroup()
      : TThreadGroup(
            [this](std::function<void()> body, size_t stackSize) -> std::unique_ptr<TNativeHandle> {
              StackSizes.push_back(stackSize);
              if (Refuse) throw std::runtime_error("Cannot create thread: refused");
              auto t = std::make_unique<TStdThread>();
              t->Thread = std::thread(std::move(body));
              return t;
            }) {}
  std::atomic<bool> Refuse{false};
  std::vector<size_t> StackSizes; // starts happen on the test's thread only
};

class TProbe : public TWorkerOf<TGroup> {
public:
  TProbe(std::shared_ptr<TGroup> group, std::atomic<int>& runs, bool fail)
      : TWorkerOf(std::move(group)), Runs(runs), Fail(fail) {}

protected:
  void Execute() override {
    while (!Terminated() && !Shared->Stopping)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++Runs;
    if (Fail) throw std::runtime_error("a worker's error stays inside it");
  }

private:
  std::atomic<int>& Runs;
  bool Fail;
};

TEST(Thread, OwnedAndSelfFreeingThreadsCountThemselvesAndSwallowErrors) {
  auto group = std::make_shared<TGroup>();
  std::atomic<int> runs{0};
  {
    TProbe owned(group, runs, true);
    EXPECT_EQ(group->ThreadCount.load(), 1); // counted from construction
    owned.Start();
    EXPECT_THROW(owned.Start(), std::runtime_error);
    owned.Terminate();
    owned.WaitFor();
    EXPECT_EQ(runs.load(), 1);
  }
  EXPECT_EQ(group->ThreadCount.load(), 0);
  EXPECT_EQ(group->StackSizes, (std::vector<size_t>{ThreadStackSize}));

  // Self-freeing: gone (and counted out) once Execute returned.
  TVLThread::StartFree(std::make_unique<TProbe>(group, runs, false));
  EXPECT_EQ(group->ThreadCount.load(), 1);
  group->Stopping = true;
  EXPECT_TRUE(vltest::WaitFor([&] { return group->ThreadCount.load() == 0; }, 10000));
  EXPECT_EQ(runs.load(), 2);

  // A refused start frees the object at once and says why.
  group->Refuse = true;
  try {
    TVLThread::StartFree(std::make_unique<TProbe>(group, runs, false));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot create thread: refused");
  }
  EXPECT_EQ(group->ThreadCount.load(), 0);
}

// The worker stays alive while its owner's handle is gone: it holds the group.
TEST(Thread, AWorkerOutlivesItsOwnersReference) {
  std::atomic<int> runs{0};
  std::weak_ptr<TGroup> watch;
  {
    auto group = std::make_shared<TGroup>();
    watch = group;
    TVLThread::StartFree(std::make_unique<TProbe>(group, runs, false));
  }
  ASSERT_FALSE(watch.expired());
  watch.lock()->Stopping = true;
  EXPECT_TRUE(vltest::WaitFor([&] { return watch.expired(); }, 10000));
  EXPECT_EQ(runs.load(), 1);
}

TEST(WorkPool, ASlowJobDoesNotHoldUpTheNextAndWorkersEndWithTheGroup) {
  auto group = std::make_shared<TGroup>();
  TWorkPool pool(1, 60000);
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  pool.Post(
      group,
      [&](TThreadGroup&) {
        while (!release)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
      },
      4);
  // The first job blocks its worker: the second gets a worker of its own.
  pool.Post(
      group, [&](TThreadGroup&) { ++done; }, 4);
  EXPECT_TRUE(vltest::WaitFor([&] { return done.load() == 1; }, 10000));
  EXPECT_EQ(group->ThreadCount.load(), 2);
  release = true;
  EXPECT_TRUE(vltest::WaitFor([&] { return done.load() == 2; }, 10000));

  // At the limit, jobs queue for the workers there are; a job that throws
  // frees its worker for the next one.
  pool.Post(
      group, [&](TThreadGroup&) { throw std::runtime_error("x"); }, 2);
  for (int i = 0; i < 5; ++i)
    pool.Post(
        group, [&](TThreadGroup&) { ++done; }, 2);
  EXPECT_TRUE(vltest::WaitFor([&] { return done.load() == 7; }, 10000));
  EXPECT_LE(group->ThreadCount.load(), 2);

  // Idle workers (even those kept) end once the group stops.
  group->Stopping = true;
  pool.WakeAll();
  EXPECT_TRUE(vltest::WaitFor([&] { return group->ThreadCount.load() == 0; }, 10000));
}

TEST(WorkPool, AJobNoWorkerCanTakeGoesBackAsAnError) {
  auto group = std::make_shared<TGroup>();
  group->Refuse = true;
  TWorkPool pool(1, 60000);
  bool ran = false;
  EXPECT_THROW(pool.Post(
                   group, [&](TThreadGroup&) { ran = true; }, 4),
               std::runtime_error);
  // Dropped, not left queued for a later worker.
  group->Refuse = false;
  std::atomic<int> done{0};
  pool.Post(
      group, [&](TThreadGroup&) { ++done; }, 4);
  EXPECT_TRUE(vltest::WaitFor([&] { return done.load() == 1; }, 10000));
  EXPECT_FALSE(ran);
  group->Stopping = true;
  pool.WakeAll();
  EXPECT_TRUE(vltest::WaitFor([&] { return group->ThreadCount.load() == 0; }, 10000));
}

} // namespace
