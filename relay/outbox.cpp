// The relay link's outbox: per-peer order, back-off and give-up of the
// messages the polling thread sends.

#include "relay/outbox.h"

#include <algorithm>
#include <map>
#include <optional>

int64_t RelayRetryDelayMs(int failures) {
  // 1 s, doubled after each further failure, at most 30 s.
  int64_t ms = 1000;
  for (int i = 1; i < failures && ms < 30000; ++i)
    ms *= 2;
  return std::min<int64_t>(ms, 30000);
}

bool RelaySendRetried(int32_t httpStatus) {
  // No answer (network error, time-out), a failing or restarting relay, or
  // one that asks us to slow down. Any other refusal stays a refusal.
  return httpStatus == 0 || httpStatus == 429 || httpStatus >= 500;
}

TRelayOutbox::TRelayOutbox(TClock clock, TWindow window)
    : Clock(std::move(clock)), Window(std::move(window)) {}

void TRelayOutbox::Add(std::deque<TRelayOut> items) {
  for (TRelayOut& item : items)
    Items.push_back(std::move(item));
}

std::deque<TRelayOut> TRelayOutbox::TakeAll() {
  std::deque<TRelayOut> items;
  items.swap(Items);
  RetryAtMs = 0;
  return items;
}

void TRelayOutbox::Round(bool ending, const TSend& send, const TReport& report) {
  std::deque<TRelayOut> items;
  items.swap(Items);
  // Peers with a message that waits: why it failed, and when its next try is.
  struct TBlocked {
    std::string Error;
    int64_t NextTryMs = 0;
  };
  std::map<std::string, TBlocked> blocked;
  std::optional<TBlocked> away; // a try of this round got no answer
  RetryAtMs = 0;
  const auto keep = [&](TRelayOut& item) {
    blocked[item.PeerId] = TBlocked{item.Error, item.NextTryMs};
    if (RetryAtMs == 0 || item.NextTryMs < RetryAtMs) RetryAtMs = item.NextTryMs;
    Items.push_back(std::move(item));
  };
  for (TRelayOut& item : items) {
    const int64_t now = Clock();
    if (ending && away) {
      report(item, away->Error);
      continue;
    }
    const auto b = blocked.find(item.PeerId);
    const TBlocked* behind = b != blocked.end() ? &b->second : away ? &*away : nullptr;
    if (!ending && (behind || item.NextTryMs > now)) {
      if (item.GiveUpMs == 0) item.GiveUpMs = now + Window(item.Data);
      if (behind) {
        item.Error = behind->Error;
        item.NextTryMs = std::max(item.NextTryMs, behind->NextTryMs);
      }
      item.NextTryMs = std::min(item.NextTryMs, item.GiveUpMs);
      if (now < item.GiveUpMs) {
        keep(item);
      } else {
        report(item, item.Error); // it waited its whole time behind a failing one
      }
      continue;
    }
    const TRelayTry result = send(item);
    if (result.Delivered) continue;
    item.Error = result.Error;
    const int64_t failedAt = Clock();
    if (result.Retry && !ending) {
      if (item.GiveUpMs == 0) item.GiveUpMs = now + Window(item.Data);
      if (failedAt < item.GiveUpMs) {
        item.NextTryMs = std::min(failedAt + RelayRetryDelayMs(++item.Failures), item.GiveUpMs);
        if (result.NoAnswer) away = TBlocked{item.Error, item.NextTryMs};
        keep(item);
        continue;
      }
    }
    // Given up, or refused: the peer's next message is tried on its own.
    if (result.NoAnswer) away = TBlocked{item.Error, failedAt + RelayRetryDelayMs(1)};
    report(item, item.Error);
  }
}
