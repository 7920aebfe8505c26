#pragma once
// The ids of the messages shown in this run, so that one that arrives again
// (a relay send tried again after its answer was lost) is not shown twice.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

class TSeenIds {
public:
  // A resent message comes within the relay's two minutes of tries, and
  // even a busy chat of ten messages a second shows far fewer than 4096
  // in that time; 4096 short strings cost well under a megabyte.
  static constexpr size_t Capacity = 4096;

  // True the first time (the id is remembered, the oldest forgotten beyond
  // Capacity), false when it is remembered already.
  bool Insert(const std::string& id);
  size_t Size() const { return Order.size(); }

private:
  std::unordered_set<std::string> Ids;
  std::deque<std::string> Order; // oldest first
};
