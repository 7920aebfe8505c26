// The relay link's outbox on a clock the test moves: which message is tried
// in each round, which waits and until when, and which is reported.

#include "relay/outbox.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// How a try of a message goes.
enum ETry {
  Ok,      // the relay took it
  Busy,    // 503: tried again
  Refused, // 404: reported at once
  Silent,  // no answer at all: tried again, and the round waits
};

struct TCase {
  const char* What;
  // "peer:id", queued in this order before the first round.
  std::vector<std::string> Queue;
  // The outcome of each try of an id, in order; Ok once the list is used up.
  std::map<std::string, std::vector<ETry>> Tries;
  // The clock at each round; the last round is the stop's when Ending.
  std::vector<int64_t> Rounds;
  bool Ending;
  // What happened: "T:id" for a try at T ms, "T:!id=error" for a report.
  std::vector<std::string> Trace;
  // The earliest next try after the last round (0: nothing waits).
  int64_t NextTry;
};

std::string Peer(const std::string& item) {
  return item.substr(0, item.find(':'));
}
std::string Id(const std::string& item) {
  return item.substr(item.find(':') + 1);
}

// A window of 10 s for every message.
constexpr int64_t WindowMs = 10000;

class TOutboxRun {
public:
  explicit TOutboxRun(const TCase& c)
      : Case(c), Outbox([this] { return Now; }, [](const TJson&) { return WindowMs; }) {}

  void Run() {
    std::deque<TRelayOut> items;
    for (const std::string& q : Case.Queue) {
      TRelayOut item;
      item.PeerId = Peer(q);
      item.Data = TJson::object();
      item.Data["id"] = Id(q);
      items.push_back(item);
    }
    Outbox.Add(std::move(items));
    for (size_t i = 0; i < Case.Rounds.size(); ++i) {
      Now = Case.Rounds[i];
      const bool ending = Case.Ending && i + 1 == Case.Rounds.size();
      Outbox.Round(
          ending, [this](const TRelayOut& item) { return send(item); },
          [this](const TRelayOut& item, const std::string& error) {
            Trace.push_back(std::to_string(Now) + ":!" + item.Data.value("id", "") + "=" + error);
          });
    }
  }

  const TCase& Case;
  int64_t Now = 0;
  TRelayOutbox Outbox;
  std::vector<std::string> Trace;
  std::map<std::string, size_t> Tried;

private:
  TRelayTry send(const TRelayOut& item) {
    const std::string id = item.Data.value("id", "");
    Trace.push_back(std::to_string(Now) + ":" + id);
    const auto it = Case.Tries.find(id);
    const size_t n = Tried[id]++;
    const ETry how = it != Case.Tries.end() && n < it->second.size() ? it->second[n] : Ok;
    TRelayTry r;
    switch (how) {
    case Ok:
      r.Delivered = true;
      break;
    case Busy:
      r.Retry = true;
      r.Error = "busy";
      break;
    case Refused:
      r.Error = "refused";
      break;
    case Silent:
      r.Retry = r.NoAnswer = true;
      r.Error = "silent";
      break;
    }
    return r;
  }
};

TEST(RelayOutbox, Rounds) {
  const TCase cases[] = {
      {"all taken, in order", {"a:1", "b:2", "a:3"}, {}, {0}, false, {"0:1", "0:2", "0:3"}, 0},
      {"a busy relay: the peer's later messages wait behind, another peer's go",
       {"a:1", "a:2", "b:3"},
       {{"1", {Busy, Busy}}},
       {0, 500, 1000, 3000},
       false,
       {"0:1", "0:3", "1000:1", "3000:1", "3000:2"},
       0},
      {"pauses of 1, 2, 4 and 8 s between tries",
       {"a:1"},
       {{"1", {Busy, Busy, Busy, Busy}}},
       {0, 1000, 3000, 6999, 7000, 15000},
       false,
       {"0:1", "1000:1", "3000:1", "7000:1", "15000:1"},
       0},
      {"a refusal is reported at once, and the next message goes on its own",
       {"a:1", "a:2"},
       {{"1", {Refused}}},
       {0, 5000},
       false,
       {"0:1", "0:!1=refused", "0:2"},
       0},
      {"no answer: the rest of the round waits too, with that reason",
       {"a:1", "b:2"},
       {{"1", {Silent}}},
       {0, 1000},
       false,
       {"0:1", "1000:1", "1000:2"},
       0},
      {"the last try at the end of the window, then reported; the next message goes on its own",
       {"a:1", "a:2"},
       {{"1", {Busy, Busy, Busy, Busy, Busy}}},
       {0, 1000, 3000, 7000, 9999, 10000},
       false,
       {"0:1", "1000:1", "3000:1", "7000:1", "10000:1", "10000:!1=busy", "10000:2"},
       0},
      {"waiting: the next try is known",
       {"a:1", "b:2"},
       {{"1", {Busy}}, {"2", {Busy, Busy}}},
       {0, 1000},
       false,
       {"0:1", "0:2", "1000:1", "1000:2"},
       3000},
      {"at the stop everything is tried once; a busy relay's refusal is reported",
       {"a:1", "a:2", "b:3"},
       {{"1", {Busy, Busy}}},
       {0, 200},
       true,
       {"0:1", "0:3", "200:1", "200:!1=busy", "200:2"},
       0},
      {"at the stop, after no answer the rest fail with its reason untried",
       {"a:1", "a:2", "b:3"},
       {{"1", {Silent}}},
       {0},
       true,
       {"0:1", "0:!1=silent", "0:!2=silent", "0:!3=silent"},
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    TOutboxRun run(c);
    run.Run();
    EXPECT_EQ(run.Trace, c.Trace);
    EXPECT_EQ(run.Outbox.NextTryMs(), c.NextTry);
    if (c.NextTry == 0) {
      EXPECT_EQ(run.Outbox.Waiting(), 0u);
    }
  }
}

// A message that waits behind a failing one waits as long as it does, and
// its own time to give up runs from when it first waited: once the one
// before it is reported, it is tried on its own until then.
TEST(RelayOutbox, WaitingBehindTakesTheLeadersReason) {
  const TCase c{"", {}, {}, {}, false, {}, 0};
  TOutboxRun run(c);
  run.Run();
  run.Now = 0;
  const auto send = [&](const TRelayOut& item) {
    const std::string id = item.Data.value("id", "");
    run.Trace.push_back(std::to_string(run.Now) + ":" + id);
    TRelayTry r;
    r.Retry = true;
    r.Error = id == "1" ? "busy" : "other";
    return r;
  };
  std::vector<std::string> reports;
  const auto report = [&](const TRelayOut& item, const std::string& error) {
    reports.push_back(std::to_string(run.Now) + ":" + item.Data.value("id", "") + "=" + error);
  };
  std::deque<TRelayOut> first(1);
  first[0].PeerId = "a";
  first[0].Data = {{"id", "1"}};
  run.Outbox.Add(std::move(first));
  run.Outbox.Round(false, send, report); // 1 fails at 0
  run.Now = 500;
  std::deque<TRelayOut> second(1);
  second[0].PeerId = "a";
  second[0].Data = {{"id", "2"}};
  run.Outbox.Add(std::move(second));
  run.Outbox.Round(false, send, report); // 2 waits from 500: its window ends at 10500
  EXPECT_EQ(run.Outbox.NextTryMs(), 1000);
  for (int64_t t : {1000, 3000, 7000, 10000}) {
    run.Now = t;
    run.Outbox.Round(false, send, report);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"10000:1=busy"});
  // 2 has not been tried: it goes on its own now, and fails with its own reason.
  EXPECT_EQ(run.Trace,
            (std::vector<std::string>{"0:1", "1000:1", "3000:1", "7000:1", "10000:1", "10000:2"}));
  EXPECT_EQ(run.Outbox.NextTryMs(), 10500) << "its next try is capped at its give-up time";
  run.Now = 10500;
  run.Outbox.Round(false, send, report);
  EXPECT_EQ(reports.back(), "10500:2=other");
  EXPECT_EQ(run.Outbox.Waiting(), 0u);
}

// A link that gives up on the relay reports every message the outbox holds.
TEST(RelayOutbox, TakeAllEmptiesIt) {
  TRelayOutbox outbox([] { return int64_t(0); }, [](const TJson&) { return WindowMs; });
  std::deque<TRelayOut> items(2);
  items[0].PeerId = "a";
  items[1].PeerId = "b";
  outbox.Add(std::move(items));
  outbox.Round(
      false,
      [](const TRelayOut&) {
        TRelayTry r;
        r.Retry = r.NoAnswer = true;
        r.Error = "silent";
        return r;
      },
      [](const TRelayOut&, const std::string&) { ADD_FAILURE() << "nothing is reported yet"; });
  ASSERT_EQ(outbox.Waiting(), 2u);
  const std::deque<TRelayOut> all = outbox.TakeAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].PeerId, "a");
  EXPECT_EQ(all[1].Error, "silent") << "the round's reason";
  EXPECT_EQ(outbox.Waiting(), 0u);
  EXPECT_EQ(outbox.NextTryMs(), 0);
}

TEST(RelayOutbox, ScheduleAndRule) {
  const int64_t delays[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (int n = 1; n <= 8; ++n)
    EXPECT_EQ(RelayRetryDelayMs(n), delays[n - 1]) << n;
  EXPECT_EQ(RelayRetryDelayMs(1000), 30000);
  for (int32_t status : {0, 429, 500, 502, 503, 504})
    EXPECT_TRUE(RelaySendRetried(status)) << status;
  for (int32_t status : {200, 301, 400, 401, 403, 404, 409, 413})
    EXPECT_FALSE(RelaySendRetried(status)) << status;
}

} // namespace
