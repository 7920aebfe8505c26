/*
 * Hands out offer ids first in, first out, one at a time: TakeNext sets FAsking, and then returns
 * nothing until Answered or Clear resets it.
 */
#include "ui/uoffers.h"

bool TOfferQueue::Add(const std::string& transferId) {
  FQueued.push_back(transferId);
  return FQueued.size() == 1;
}

std::string TOfferQueue::TakeNext(const std::function<bool(const std::string&)>& stillWaiting) {
  if (FAsking) return {};
  while (!FQueued.empty()) {
    std::string id = FQueued.front();
    FQueued.pop_front();
    if (stillWaiting && !stillWaiting(id)) continue;
    FAsking = true;
    FAsked = id;
    return id;
  }
  return {};
}

void TOfferQueue::Answered() {
  FAsking = false;
  FAsked.clear();
}

void TOfferQueue::Clear() {
  FQueued.clear();
  Answered();
}
