// Speeds and times left of running transfers: the smoothed rate, the time
// left at it, a batch's total, and how they read.

#include "core/transfertable.h"
#include "ui/utransferrate.h"

#include <QTest>

namespace {

TTransfer running(const std::string& id, int64_t size, int64_t done) {
  TTransfer t;
  t.Id = id;
  t.Size = size;
  t.Done = done;
  t.State = tsActive;
  return t;
}

constexpr int64_t MB = 1024 * 1024;

} // namespace

class TestTransferRate : public QObject {
  Q_OBJECT

private slots:
  // A steady speed is read as it is once the first second has passed; a
  // change shows within a few seconds but one short burst does not take
  // the estimate with it.
  void smoothedRate() {
    TTransferRates r;
    TTransfer t = running("a", 100 * MB, 0);
    r.Sample(t, 0);
    QCOMPARE(r.Rate("a"), 0.0);
    t.Done = MB / 2;
    r.Sample(t, 500);
    QCOMPARE(r.Rate("a"), 0.0); // not settled yet
    QCOMPARE(r.SecondsLeft(t), int64_t(-1));
    for (int64_t ms = 1000; ms <= 10000; ms += 500) {
      t.Done = ms * MB / 1000;
      r.Sample(t, ms);
    }
    QVERIFY(qAbs(r.Rate("a") - double(MB)) < 0.01 * MB);
    QCOMPARE(r.SecondsLeft(t), int64_t(90));
    // Samples too close together wait for the next one.
    t.Done += MB;
    r.Sample(t, 10050);
    QVERIFY(qAbs(r.Rate("a") - double(MB)) < 0.01 * MB);

    // One burst of 10 MB/s for half a second.
    t.Done = 10 * MB + 5 * MB;
    r.Sample(t, 10500);
    QVERIFY2(r.Rate("a") < 3.0 * MB, qPrintable(QString::number(r.Rate("a"))));
    // Then 2 MB/s for good: most of the way there after 6 s.
    int64_t done = t.Done;
    for (int64_t ms = 11000; ms <= 16500; ms += 500) {
      done += MB;
      t.Done = done;
      r.Sample(t, ms);
    }
    QVERIFY2(r.Rate("a") > 1.8 * MB && r.Rate("a") < 2.2 * MB,
             qPrintable(QString::number(r.Rate("a"))));

    // A transfer that stops running is forgotten.
    t.State = tsCompleted;
    r.Sample(t, 17000);
    QCOMPARE(r.Rate("a"), 0.0);
  }

  void batchTotal() {
    TTransferRates r;
    TTransfer a = running("a", 10 * MB, 0), b = running("b", 30 * MB, 0);
    TTransfer waiting = running("w", 5 * MB, 0);
    waiting.State = tsWaiting;
    for (int64_t ms = 0; ms <= 2000; ms += 500) {
      a.Done = ms * MB / 1000;     // 1 MB/s
      b.Done = 3 * ms * MB / 1000; // 3 MB/s
      r.Sample(a, ms);
      r.Sample(b, ms);
    }
    auto total = r.Total({&a, &b, &waiting, nullptr});
    QCOMPARE(total.Running, 2);
    QCOMPARE(total.Size, 40 * MB);
    QCOMPARE(total.Done, 8 * MB);
    QVERIFY(qAbs(total.Rate - 4.0 * MB) < 0.01 * MB);
    QCOMPARE(total.SecondsLeft, int64_t(8)); // 32 MB at 4 MB/s
    // One part without an estimate: no time for the batch.
    TTransfer c = running("c", MB, 0);
    r.Sample(c, 2000);
    total = r.Total({&a, &b, &c});
    QCOMPARE(total.SecondsLeft, int64_t(-1));
    QCOMPARE(r.Total({}).Running, 0);
  }

  void texts_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << qint64(0) << "1 s";
    QTest::newRow("59") << qint64(59) << "59 s";
    QTest::newRow("60") << qint64(60) << "1 min";
    QTest::newRow("130") << qint64(130) << "2 min 10 s";
    QTest::newRow("659") << qint64(659) << "11 min";
    QTest::newRow("3600") << qint64(3600) << "1 h";
    QTest::newRow("3900") << qint64(3900) << "1 h 5 min";
    QTest::newRow("40000") << qint64(40000) << "11 h";
  }
  void texts() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(TTransferRates::FormatDuration(seconds), text);
  }

  void progressText() {
    TTransferRates r;
    TTransfer t = running("a", 100 * MB, 0);
    QCOMPARE(r.ProgressText(t), QString("0%"));
    for (int64_t ms = 0; ms <= 2000; ms += 500) {
      t.Done = 2 * ms * MB / 1000;
      r.Sample(t, ms);
    }
    QCOMPARE(r.ProgressText(t), QString("4%, 2.0 MB/s, 48 s left"));
    QCOMPARE(TTransferRates::FormatRate(512), QString("512 B/s"));
  }
};

QTEST_GUILESS_MAIN(TestTransferRate)
#include "test_transferrate.moc"
