// The small text helpers the windows show.

#include "core/vlcore.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// The unit is picked from the byte count before rounding, so one byte below a boundary stays in
// the smaller unit: 1048575 / 1024 is 1023.999, shown as "1024.0 KB". Negative counts stay in
// bytes, and GB has two decimals where KB and MB have one.
TEST(Text, FormatSize) {
  struct {
    int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {-5, "-5 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {1073741823, "1024.0 MB"},
               {1073741824, "1.00 GB"},
               {5368709120, "5.00 GB"}};
  for (const auto& c : cases)
    EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(Text, TransferPercentAndStateText) {
  // An empty file counts as fully done, which also avoids a division by zero. Exact halves round
  // to the even neighbour: 5 of 200 is 2.5 and gives 2. In the last row Done * 100 would overflow
  // int64_t, so the ratio must not be formed that way.
  struct {
    int64_t size, done;
    int percent;
  } cases[] = {{0, 0, 100},
               {200, 1, 0} /* 0.5 to even */,
               {200, 3, 2} /* 1.5 to even */,
               {200, 5, 2} /* 2.5 to even */,
               {3, 2, 67},
               {100, 100, 100},
               {int64_t(1) << 62, int64_t(1) << 61, 50}};
  for (const auto& c : cases) {
    TTransfer t;
    t.Size = c.size;
    t.Done = c.done;
    EXPECT_EQ(t.Percent(), c.percent) << c.size << " " << c.done;
  }

  TTransfer t;
  t.Size = 100;
  t.Done = 42;
  struct {
    TTransferState state;
    TTransferDirection dir;
    const char* text;
    bool finished;
  } states[] = {{tsWaiting, tdReceive, "Awaiting your answer", false},
                {tsWaiting, tdSend, "Waiting for peer", false},
                {tsActive, tdSend, "42%", false},
                {tsCompleted, tdSend, "Completed", true},
                {tsDeclined, tdSend, "Declined", true},
                {tsCancelled, tdReceive, "Cancelled", true},
                {tsFailed, tdSend, "Failed: disk full", true}};
  // Set for all rows: only tsFailed may show the error text, the other states must ignore it.
  t.Error = "disk full";
  for (const auto& s : states) {
    t.State = s.state;
    t.Direction = s.dir;
    EXPECT_EQ(t.StateText(), s.text);
    EXPECT_EQ(t.Finished(), s.finished) << s.text;
  }
}

TEST(Text, PeerTexts) {
  TPeer p;
  p.Address = "10.0.0.7";
  EXPECT_EQ(p.StatusText(), "Offline");
  p.Online = true;
  const char* names[] = {"Available", "Away", "Busy", "Invisible"};
  for (int s = 0; s < 4; ++s) {
    p.Status = s;
    EXPECT_EQ(p.StatusText(), names[s]);
  }
  // One step past either end of the four known values must give "Unknown".
  p.Status = 4;
  EXPECT_EQ(p.StatusText(), "Unknown");
  p.Status = -1;
  EXPECT_EQ(p.StatusText(), "Unknown");

  const char* reach[] = {"", "Checking...", "OK", "Blocked"};
  for (int r = 0; r < 4; ++r) {
    p.Reach = TReachState(r);
    EXPECT_EQ(p.ReachText(), reach[r]);
  }
  EXPECT_EQ(p.AddressText(), "10.0.0.7");
  // Reach is still the loop's last value, "Blocked", and Address is still set; a relay origin
  // overrides both texts.
  p.Origin = poRelay;
  EXPECT_EQ(p.AddressText(), "Internet");
  EXPECT_EQ(p.ReachText(), "Relay");
}

TEST(Text, NewIdIsALowercaseGuid) {
  // regex_match needs the whole string to fit, so braces, capitals or stray characters fail.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string a = NewId(), b = NewId();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, b);
}

} // namespace
