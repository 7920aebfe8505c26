// The offers waiting for an answer: one question at a time, in the order
// they came, offers that stopped waiting skipped, and the count of what
// waits for the user.

#include "ui/uoffers.h"

#include <QTest>

#include <set>

class TestOffers : public QObject {
  Q_OBJECT

private slots:
  // Only the first offer queued starts the asking; the rest wait for the
  // answer, and while a question is on screen nothing else is taken.
  void oneQuestionAtATime() {
    TOfferQueue q;
    QVERIFY(q.Add("a"));
    QVERIFY(!q.Add("b"));
    QCOMPARE(q.Count(), 2);
    QCOMPARE(q.TakeNext(nullptr), std::string("a"));
    QVERIFY(q.Asking());
    QVERIFY(q.IsAsked("a"));
    QVERIFY(!q.IsAsked("b"));
    QCOMPARE(q.Count(), 2); // the one on screen still counts
    QCOMPARE(q.TakeNext(nullptr), std::string());
    QCOMPARE(q.Queued().size(), size_t(1));
    // An offer coming while "a" is asked but nothing else is queued: the
    // caller is told to start, and the start finds the question on screen.
    q.Answered();
    QCOMPARE(q.TakeNext(nullptr), std::string("b"));
    QVERIFY(q.Add("c"));
    QCOMPARE(q.TakeNext(nullptr), std::string());
    q.Answered();
    QVERIFY(!q.Asking());
    QCOMPARE(q.Asked(), std::string());
    QCOMPARE(q.TakeNext(nullptr), std::string("c"));
    q.Answered();
    QCOMPARE(q.Count(), 0);
    QCOMPARE(q.TakeNext(nullptr), std::string());
  }

  // Offers answered elsewhere or cancelled before their turn are dropped
  // unasked; when none waits, nothing is on screen afterwards.
  void skipsWhatNoLongerWaits() {
    TOfferQueue q;
    for (const char* id : {"gone1", "live", "gone2", "gone3"})
      q.Add(id);
    const std::set<std::string> waiting = {"live"};
    auto stillWaiting = [&](const std::string& id) { return waiting.count(id) != 0; };
    QCOMPARE(q.TakeNext(stillWaiting), std::string("live"));
    QCOMPARE(q.Queued().size(), size_t(2));
    q.Answered();
    QCOMPARE(q.TakeNext(stillWaiting), std::string());
    QVERIFY(!q.Asking());
    QCOMPARE(q.Count(), 0);
    QVERIFY(q.Add("next")); // asking starts again with the next offer
  }

  void clearForgetsTheQuestionToo() {
    TOfferQueue q;
    q.Add("a");
    q.Add("b");
    QCOMPARE(q.TakeNext(nullptr), std::string("a"));
    q.Clear();
    QCOMPARE(q.Count(), 0);
    QVERIFY(!q.IsAsked("a"));
    QVERIFY(q.Add("c"));
  }
};

QTEST_GUILESS_MAIN(TestOffers)
#include "test_offers.moc"
