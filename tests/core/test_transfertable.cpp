// The transfer table on its own, without links or sockets: what each answer
// of the peer does in each state, and the save paths that receives hold.
// Offers, the user's answers and the loops' reports on the wire: test_transfer.

#include "core/vlcore.h"
#include "tests/support/coretest.h"
#include "tests/support/testsupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using vltest::Obj;

class TransferTable : public ::testing::Test {
protected:
  std::shared_ptr<TVLShared> Shared = std::make_shared<TVLShared>();
  TTransferTable T{*Shared};
  TPeer Ann;
  bool Confirms = false;
  vltest::TTempDir Dir;

  void SetUp() override {
    Ann.Id = "ann";
    Ann.Name = "Ann";
    T.ConfirmsOnStream = [this](const TTransfer&) { return Confirms; };
  }
  TTransfer& offer(const std::string& fid, const std::string& file = "a.txt") {
    TTransfer* t = T.AddOffer(
        Ann, Obj(R"({"fid":")" + fid + R"(","file":")" + file + R"(","size":10})"), false);
    EXPECT_NE(t, nullptr);
    return *t;
  }
  bool accepted(const std::string& fid) { return Shared->Receives.Accepted(fid); }
  // A receive accepted on the LAN: the link records it for its data stream.
  TTransfer& acceptedOffer(const std::string& fid, const std::string& savePath) {
    TTransfer& t = offer(fid);
    EXPECT_TRUE(T.Accept(t, savePath));
    Shared->Receives.Accept(fid, {t.LocalPath, t.Size, t.PeerId, t.FileName, 0, {}});
    return t;
  }
};

// Every answer in every state it can meet: only a running transfer's own
// peer is heard, and each answer only where it means something.
TEST_F(TransferTable, AnswersOfThePeer) {
  struct TCase {
    TTransferDirection Direction;
    TTransferState State;
    std::string Error; // of a failed transfer
    std::string Type, Extra;
    bool Confirms;
    bool Changed;
    TTransferState Want;
    std::string WantError;
  } cases[] = {
      {tdSend, tsWaiting, "", "fileaccept", "", false, true, tsActive, ""},
      {tdReceive, tsWaiting, "", "fileaccept", "", false, false, tsWaiting, ""},
      {tdSend, tsActive, "", "fileaccept", "", false, false, tsActive, ""},
      {tdSend, tsWaiting, "", "filedecline", "", false, true, tsDeclined, ""},
      {tdSend, tsActive, "", "filecancel", "", false, true, tsCancelled, ""},
      {tdReceive, tsActive, "", "filecancel", "", false, true, tsCancelled, ""},
      {tdSend, tsActive, "", "fileack", R"(,"ok":true)", false, true, tsCompleted, ""},
      {tdSend, tsActive, "", "fileack", R"(,"ok":false)", false, true, tsFailed,
       "Receiver could not save the file"},
      {tdSend, tsActive, "", "fileack", R"(,"ok":true)", true, false, tsActive, ""},
      {tdReceive, tsActive, "", "fileack", R"(,"ok":true)", false, false, tsActive, ""},
      {tdSend, tsFailed, "Connection lost", "filecancel", "", false, true, tsCancelled, ""},
      {tdReceive, tsFailed, "Connection lost", "filecancel", "", false, true, tsCancelled, ""},
      {tdSend, tsFailed, "Cannot read a.txt", "filecancel", "", false, false, tsFailed,
       "Cannot read a.txt"},
      {tdSend, tsFailed, "Connection lost", "fileaccept", "", false, false, tsFailed,
       "Connection lost"},
      {tdSend, tsCompleted, "", "filecancel", "", false, false, tsCompleted, ""},
      {tdSend, tsDeclined, "", "fileaccept", "", false, false, tsDeclined, ""},
      // A cancel that says the other end broke fails the transfer as a lost
      // connection, in either direction; "lost": false is a user's cancel.
      {tdSend, tsActive, "", "filecancel", R"(,"lost":true)", false, true, tsFailed,
       "Connection lost (the receiver stopped)"},
      {tdSend, tsWaiting, "", "filecancel", R"(,"lost":true)", false, true, tsFailed,
       "Connection lost (the receiver stopped)"},
      {tdReceive, tsActive, "", "filecancel", R"(,"lost":true)", false, true, tsFailed,
       "Connection lost"},
      {tdReceive, tsActive, "", "filecancel", R"(,"lost":false)", false, true, tsCancelled, ""},
      // One after the stream broke here too leaves the failure as it is.
      {tdReceive, tsFailed, "Connection lost", "filecancel", R"(,"lost":true)", false, false,
       tsFailed, "Connection lost"},
      {tdSend, tsFailed, "Connection lost (receiver cancelled?)", "filecancel", R"(,"lost":true)",
       false, false, tsFailed, "Connection lost (receiver cancelled?)"},
      {tdReceive, tsCompleted, "", "filecancel", R"(,"lost":true)", false, false, tsCompleted, ""},
  };
  int n = 0;
  for (const TCase& c : cases) {
    const std::string fid = "t" + std::to_string(++n);
    TTransfer& t = offer(fid);
    t.Direction = c.Direction;
    t.State = c.State;
    t.Error = c.Error;
    Confirms = c.Confirms;
    const std::string what = c.Type + c.Extra + " in state " + std::to_string(int(c.State));
    const TJson answer = Obj(R"({"fid":")" + fid + "\"" + c.Extra + "}");
    // Nobody else's answer counts.
    EXPECT_EQ(T.HandleAnswer(c.Type, answer, "bob"), nullptr) << what;
    EXPECT_EQ(t.State, c.State) << what;

    EXPECT_EQ(T.HandleAnswer(c.Type, answer, "ann"), c.Changed ? &t : nullptr) << what;
    EXPECT_EQ(t.State, c.Want) << what;
    EXPECT_EQ(t.Error, c.WantError) << what;
    // Only a cancel from the peer stops the loops: a broken receive's as a
    // break, which keeps its partial file; any other as a cancel.
    const bool stops = c.Type == "filecancel" && c.State != tsFailed && c.State != tsCompleted;
    const bool broken = stops && c.Direction == tdReceive && c.Want == tsFailed;
    EXPECT_EQ(Shared->IsCancelled(fid), stops && !broken) << what;
    EXPECT_EQ(Shared->IsBroken(fid), broken) << what;
    if (c.Changed && c.Want == tsCompleted) {
      EXPECT_EQ(t.Done, t.Size) << what;
    }
  }
  EXPECT_EQ(T.HandleAnswer("fileaccept", Obj(R"({"fid":"nobody"})"), "ann"), nullptr);
}

// No two receives share a save path. A receive whose data never began gives
// its path back when it ends; a running one when its loop lets go.
TEST_F(TransferTable, SavePathsOfRunningReceives) {
  const std::string path = Dir.File("a.txt");
  TTransfer& one = acceptedOffer("one", path);
  TTransfer& two = acceptedOffer("two", path);
  EXPECT_EQ(one.LocalPath, path);
  EXPECT_EQ(one.State, tsActive);
  EXPECT_EQ(two.LocalPath, Dir.File("a (1).txt"));
  EXPECT_TRUE(Shared->Receives.Reserved(path, "two"));
  EXPECT_FALSE(Shared->Receives.Reserved(path, "one"));

  // Cancelled before its data began: acceptance and path are free again.
  EXPECT_TRUE(T.Cancel(one));
  EXPECT_EQ(one.State, tsCancelled);
  EXPECT_TRUE(Shared->IsCancelled("one"));
  EXPECT_FALSE(accepted("one"));
  EXPECT_FALSE(Shared->Receives.Reserved(path, ""));
  EXPECT_FALSE(T.Cancel(one));

  // A running receive (its loop took the acceptance) keeps its path through
  // a cancel; the loop gives it back.
  TReceiveRegistry::TAccepted taken;
  ASSERT_EQ(Shared->Receives.Take("two", "", taken), TReceiveRegistry::tkTaken);
  EXPECT_EQ(taken.Path, two.LocalPath);
  EXPECT_TRUE(T.Cancel(two));
  EXPECT_TRUE(Shared->Receives.Reserved(two.LocalPath, ""));
  Shared->ReleasePath("two");
  EXPECT_FALSE(Shared->Receives.Reserved(two.LocalPath, ""));

  // An answer that never reached the sender fails the receive: no data will
  // come, so its path is free.
  TTransfer& three = acceptedOffer("three", path);
  EXPECT_EQ(three.LocalPath, path);
  TVLEvent failed;
  failed.Kind = ekFailed;
  failed.TransferId = "three";
  failed.Text = "Connection refused";
  EXPECT_EQ(T.HandleEvent(failed), &three);
  EXPECT_FALSE(accepted("three"));
  EXPECT_FALSE(Shared->Receives.Reserved(path, ""));

  // Something already at the picked path is to be replaced by that receive
  // only, not by one moved on to another name.
  vltest::WriteFile(path, "old");
  acceptedOffer("four", path);
  TTransfer& five = acceptedOffer("five", path);
  EXPECT_TRUE(Shared->Receives.Replaces("four", path));
  EXPECT_FALSE(Shared->Receives.Replaces("five", five.LocalPath));
  // The next name is free on disk as well as of other receives.
  EXPECT_EQ(five.LocalPath, Dir.File("a (1).txt"));

  // Only a waiting receive is accepted or declined; a waiting one is not
  // cancelled (it is declined instead).
  EXPECT_FALSE(T.Accept(five, path));
  EXPECT_FALSE(T.Decline(five));
  TTransfer& six = offer("six");
  EXPECT_FALSE(T.Cancel(six));
  EXPECT_TRUE(T.Decline(six));
  EXPECT_EQ(six.State, tsDeclined);
}

} // namespace
