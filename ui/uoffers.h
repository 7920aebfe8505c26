#pragma once
// The files offered to this copy that wait for the user's yes or no. They are
// asked one at a time: while one question is on screen the others queue, and
// an offer that stopped waiting meanwhile (answered in the transfers window,
// cancelled by its sender) is skipped when its turn comes. Knows no widget:
// the main window shows the question and reports its answer here.

#include <deque>
#include <functional>
#include <string>

class TOfferQueue {
public:
  // Queues an offer. True when it is the only one queued: the caller starts
  // asking (which does nothing while a question is on screen).
  bool Add(const std::string& transferId);
  // The next queued offer that stillWaiting() accepts, now held as the one
  // asked; the offers before it that no longer wait are dropped. Empty while
  // a question is on screen or when nothing waits.
  std::string TakeNext(const std::function<bool(const std::string&)>& stillWaiting);
  // The question on screen was answered or closed.
  void Answered();

  // Whether a question is on screen, and for which offer.
  bool Asking() const { return FAsking; }
  const std::string& Asked() const { return FAsked; }
  bool IsAsked(const std::string& transferId) const { return FAsking && FAsked == transferId; }
  // Offers still to be asked, in order, without the one on screen.
  const std::deque<std::string>& Queued() const { return FQueued; }
  // What waits for the user: the queued offers and the one on screen.
  int Count() const { return int(FQueued.size()) + (FAsking ? 1 : 0); }
  void Clear();

private:
  std::deque<std::string> FQueued;
  bool FAsking = false;
  std::string FAsked;
};
