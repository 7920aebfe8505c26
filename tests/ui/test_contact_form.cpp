// The contact form with given settings; sending and message boxes replaced,
// so no mail leaves and nothing waits for a click.

#include "ui/contact/ucontactus.h"

#include "tests/ui/scriptedprompts.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

class TestContactForm : public QObject {
  Q_OBJECT

  // Its boxes are the form's messages.
  uitest::TScriptedPrompts Script;

  TContactSettings settings() {
    TContactSettings s;
    s.SmtpHost = "mail.example.test";
    s.SmtpUser = "u";
    s.SmtpPassword = "p";
    s.SenderName = "Velmora Website";
    s.SenderAddress = "sender@example.test";
    s.ContactAddress = "sales@example.test";
    s.ContactPhones = "+1 555 0100\n+1 555 0101";
    s.ContactPostalAddress = "1 Main St\nSpringfield";
    s.ProductNames = {"Velmora", "Velmora Pro"};
    return s;
  }
  void hook(TContactForm&) { Script.ClearCalls(); }

private slots:
  void formCreateFillsListsAndDetails() {
    TContactForm f(nullptr, Script, settings());
    QCOMPARE(f.windowTitle(), QStringLiteral("Contact Us"));
    QStringList products, heard;
    for (int i = 0; i < f.cbProduct->count(); ++i)
      products << f.cbProduct->itemText(i);
    for (int i = 0; i < f.cbHeard->count(); ++i)
      heard << f.cbHeard->itemText(i);
    QCOMPARE(products, (QStringList{"(Select One)", "Velmora", "Velmora Pro"}));
    QCOMPARE(heard, (QStringList{"(Select One)", "Search Engine (Google, Yahoo, Etc)",
                                 "Recommended by friend", "Events and Advertisement"}));
    QCOMPARE(f.cbProduct->currentIndex(), 0);
    QCOMPARE(f.cbHeard->currentIndex(), 0);
    QCOMPARE(f.lblCallUs->text(), QStringLiteral("+1 555 0100\n+1 555 0101"));
    QCOMPARE(f.lblEmailUs->text(), QStringLiteral("sales@example.test"));
    QCOMPARE(f.lblVisitUs->text(), QStringLiteral("1 Main St\nSpringfield"));
    QVERIFY(f.btnSubmit->isEnabled());
    QVERIFY(f.btnSubmit->isDefault());
    QCOMPARE(f.findChild<QLineEdit*>("edEmail"), f.edEmail);
  }

  void submitOffWhenNotSetUp() {
    TContactSettings s = settings();
    s.SmtpHost.clear();
    TContactForm f(nullptr, Script, s);
    QVERIFY(!f.btnSubmit->isEnabled());
    QVERIFY(f.lblNotSetUp->toolTip().contains("SmtpHost"));
    QVERIFY(f.lblNotSetUp->isVisibleTo(&f));
  }

  void validationMessageAndFocus_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("focus");
    QTest::newRow("blank name") << "   "
                                << "a@b"
                                << "hi"
                                << "Please enter your name."
                                << "edName";
    QTest::newRow("no @") << "Ann"
                          << "ann.example"
                          << "hi"
                          << "Please enter a valid email address."
                          << "edEmail";
    QTest::newRow("blank message") << "Ann"
                                   << "a@b"
                                   << " \n\n "
                                   << "Please enter a message."
                                   << "mmMessage";
  }
  void validationMessageAndFocus() {
    QFETCH(QString, name);
    QFETCH(QString, email);
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QFETCH(QString, focus);
    TContactForm f(nullptr, Script, settings());
    hook(f);
    bool sent = false;
    f.Send = [&](const TContactSettings&, const TEnquiry&, std::string&,
                 const std::function<void()>&) { return sent = true; };
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    f.edName->setText(name);
    f.edEmail->setText(email);
    f.mmMessage->setPlainText(message);
    f.edPhone->setFocus(); // somewhere else first
    QTest::mouseClick(f.btnSubmit, Qt::LeftButton);
    QCOMPARE(Script.BoxTexts(), QStringList{shown});
    QVERIFY(!sent);
    QVERIFY(QApplication::focusWidget());
    QCOMPARE(QApplication::focusWidget()->objectName(), focus);
    QVERIFY(f.isVisible());
  }

  void submitSendsTheEnquiryAndCloses() {
    TContactForm f(nullptr, Script, settings());
    hook(f);
    TEnquiry got;
    QString captionDuring;
    bool enabledDuring = true;
    f.Send = [&](const TContactSettings& s, const TEnquiry& e, std::string& error,
                 const std::function<void()>& idle) {
      got = e;
      captionDuring = f.btnSubmit->text();
      enabledDuring = f.isEnabled();
      if (idle) idle();
      error.clear();
      return s.ContactAddress == "sales@example.test";
    };
    f.edName->setText("  Ann  ");
    f.edCompany->setText("Smith Ltd");
    f.edEmail->setText(" ann@example.test ");
    f.cbHeard->setCurrentIndex(2);
    f.mmMessage->setPlainText("\n  Hello,\nplease call.");
    f.btnSubmitClick();
    QCOMPARE(got.Name, std::string("Ann"));
    QCOMPARE(got.Email, std::string("ann@example.test"));
    QCOMPARE(got.Company, std::string("Smith Ltd"));
    QCOMPARE(got.Product, std::string()); // "(Select One)"
    QCOMPARE(got.Heard, std::string("Recommended by friend"));
    QCOMPARE(got.Message, std::string("\n  Hello,\nplease call.")); // as typed
    QCOMPARE(captionDuring, QStringLiteral("Sending..."));
    QVERIFY(!enabledDuring);
    QCOMPARE(Script.BoxTexts(),
             QStringList{"Thank you! Your message has been sent - we'll get back to you soon."});
    QCOMPARE(f.result(), int(QDialog::Accepted));
  }

  void failedSendKeepsEverything() {
    TContactForm f(nullptr, Script, settings());
    hook(f);
    f.Send = [](const TContactSettings&, const TEnquiry&, std::string& error,
                const std::function<void()>&) {
      error = "The mail server rejected the message (curl exit code 67). curl: (67) Login denied";
      return false;
    };
    f.edName->setText("Ann");
    f.edEmail->setText("ann@example.test");
    f.mmMessage->setPlainText("Hi");
    f.btnSubmitClick();
    QCOMPARE(Script.BoxTexts(),
             QStringList{"Sorry, we could not send your message.\r\nThe mail server "
                         "rejected the message (curl exit code 67). curl: (67) Login "
                         "denied"});
    QCOMPARE(f.btnSubmit->text(), QStringLiteral("Submit"));
    QVERIFY(f.isEnabled());
    QVERIFY(f.result() != int(QDialog::Accepted));
    QCOMPARE(f.edName->text(), QStringLiteral("Ann"));
    QCOMPARE(f.mmMessage->toPlainText(), QStringLiteral("Hi"));
  }

  // "Send email" hands the contact address to the mail program and asks
  // nothing; the messages are information boxes captioned like the form.
  void sendEmailAndMessageBoxes() {
    TContactForm f(nullptr, Script, settings());
    hook(f);
    f.btnSendEmail->click();
    QCOMPARE(Script.Opened(), QStringList{"mailto:sales@example.test"});
    QVERIFY(Script.BoxTexts().isEmpty());
    f.btnSubmitClick(); // nothing filled in
    const auto boxes = Script.Of(uitest::TScriptedPrompts::pkBox);
    QCOMPARE(boxes.size(), size_t(1));
    QCOMPARE(boxes[0].Icon, QMessageBox::Information);
    QCOMPARE(boxes[0].Caption, QStringLiteral("Contact Us"));
    QCOMPARE(boxes[0].Owner, static_cast<QWidget*>(&f));
  }
};

QTEST_MAIN(TestContactForm)
#include "test_contact_form.moc"
