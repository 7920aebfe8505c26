// What a notice is about: its key read back as written, the desktop's
// category for it, and texts that are no key.

#include "ui/unoticekey.h"

#include <QTest>

class TestNoticeKey : public QObject {
  Q_OBJECT

private slots:
  void keysReadBackAndNameTheirCategory() {
    struct TCase {
      TNoticeKey Key;
      const char* Text;
      const char* Category;
    };
    const TCase cases[] = {
        {TNoticeKey::Chat("peer-1"), "chat:peer-1", "im.received"},
        // An id may hold the separator itself: only the first prefix counts.
        {TNoticeKey::Chat("a:b"), "chat:a:b", "im.received"},
        {TNoticeKey::Transfer("t42"), "transfer:t42", "transfer"},
        {TNoticeKey::Firewall(), "firewall", "network"},
    };
    for (const TCase& c : cases) {
      QCOMPARE(c.Key.Text(), std::string(c.Text));
      QCOMPARE(std::string(c.Key.Category()), std::string(c.Category));
      const TNoticeKey back = TNoticeKey::Parse(c.Text);
      QCOMPARE(back.Kind, c.Key.Kind);
      QCOMPARE(back.Id, c.Key.Id);
    }
  }

  void otherTextsAreAboutNothing() {
    for (const char* text :
         {"", "chat", "Chat:x", "transfer", "firewall:x", "firewalls", " chat:x"}) {
      const TNoticeKey k = TNoticeKey::Parse(text);
      QCOMPARE(k.Kind, TNoticeKey::nkNone);
      QCOMPARE(k.Text(), std::string());
      QCOMPARE(std::string(k.Category()), std::string());
    }
  }
};

QTEST_GUILESS_MAIN(TestNoticeKey)
#include "test_noticekey.moc"
