/*
 * Passes events from posting threads to the one that takes them: the deque and a wake flag share
 * one mutex, and a condition variable ends the wait.
 */
#include "common/events.h"

#include <chrono>

void TEventQueue::Post(TVLEvent&& event, bool wake) {
  {
    std::lock_guard<std::mutex> g(Lock);
    Queue.push_back(std::move(event));
  }
  if (wake) Signal.notify_one();
}

void TEventQueue::Wake() {
  {
    std::lock_guard<std::mutex> g(Lock);
    WakeRequested = true;
  }
  Signal.notify_one();
}

std::deque<TVLEvent> TEventQueue::Take() {
  std::deque<TVLEvent> events;
  std::lock_guard<std::mutex> g(Lock);
  events.swap(Queue);
  WakeRequested = false;
  return events;
}

void TEventQueue::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> g(Lock);
  // The predicate is tested before sleeping too, so a post or Wake that came earlier is not
  // missed.
  Signal.wait_for(g, std::chrono::milliseconds(timeoutMs),
                  [this] { return !Queue.empty() || WakeRequested; });
  WakeRequested = false;
}

void TEventQueue::Clear() {
  std::deque<TVLEvent> dropped;
  {
    std::lock_guard<std::mutex> g(Lock);
    dropped.swap(Queue);
  }
  // Freed outside the lock: an event's JSON may be large.
}
