/*
 * Remembers the latest distinct ids: a set finds duplicates, a deque orders the forgetting.
 */
#include "core/seenids.h"

bool TSeenIds::Insert(const std::string& id) {
  if (!Ids.insert(id).second) return false;
  Order.push_back(id);
  if (Order.size() > Capacity) {
    Ids.erase(Order.front());
    Order.pop_front();
  }
  return true;
}
