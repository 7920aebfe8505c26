// The event queue between the workers and the owner's thread.

#include "common/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TVLEvent event(TVLEventKind kind, const std::string& text) {
  TVLEvent e;
  e.Kind = kind;
  e.Text = text;
  return e;
}

TEST(Events, TakeGivesEverythingInOrderOnce) {
  TEventQueue q;
  q.Post(event(ekMessage, "1"));
  q.Post(event(ekProgress, "2"));
  q.Post(event(ekFailed, "3"));
  std::deque<TVLEvent> got = q.Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Text + got[1].Text + got[2].Text, "123");
  EXPECT_EQ(got[1].Kind, ekProgress);
  EXPECT_TRUE(q.Take().empty());
  q.Post(event(ekMessage, "late"));
  q.Clear();
  EXPECT_TRUE(q.Take().empty());
}

// A waiting owner wakes for an event or a Wake from another thread, well
// before its time is up (a wait that missed them would sit out a minute).
TEST(Events, WaitEndsForAPostOrAWakeFromAnotherThread) {
  TEventQueue q;
  for (bool wake : {false, true}) {
    SCOPED_TRACE(wake ? "wake" : "post");
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (wake)
        q.Wake();
      else
        q.Post(event(ekReach, "r"));
    });
    q.Wait(60000);
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(q.Take().size(), wake ? 0u : 1u);
  }
  // An event already queued ends a wait at once.
  q.Post(event(ekMessage, "queued"));
  const auto start = std::chrono::steady_clock::now();
  q.Wait(60000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

} // namespace
