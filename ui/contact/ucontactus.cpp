/*
 * Shows the contact dialog, collects an enquiry and sends it. Construction creates the widgets
 * first and then fills them from the contact settings, which also decide whether Submit and Send
 * email are enabled. Submitting gathers the fields into one enquiry, validates it and passes it to
 * Send while the form is disabled. Success closes the dialog as accepted; a failure leaves it open
 * with the typed text in place.
 */
#include "ui/contact/ucontactus.h"
#include "ui/uprompts.h"
#include "ui/utext.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

namespace {

// Untranslated here and passed through tr() where it is added. It has to stay the first item of
// both lists, because Enquiry takes index 0 to mean no choice.
const char* const SelectOne = "(Select One)";

void bold(QLabel* l) {
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
}

} // namespace

// Loads the settings from the standard path and hands them to the other constructor, which takes
// settings from any source.
TContactForm::TContactForm(QWidget* owner, TPrompts& prompts)
    : TContactForm(owner, prompts, LoadContactSettings(ContactSettingsPath())) {}

TContactForm::TContactForm(QWidget* owner, TPrompts& prompts, const TContactSettings& settings)
    : QDialog(owner), Prompts(prompts), FSettings(settings) {
  // build must run first: FormCreate writes into widgets that it creates.
  build();
  FormCreate();
}

// Each widget gets a parent, which deletes it, so nothing is freed by hand. Creation order also
// sets the default tab order, so moving a block changes how the keyboard walks the form.
void TContactForm::build() {
  setObjectName(QStringLiteral("ContactForm"));
  setWindowTitle(tr("Contact Us"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(800, 500);

  // Takes the member by reference and assigns it. Positions are relative to parent, so labels
  // inside gbReach count from the group's corner, not the dialog's.
  auto mkLabel = [this](QWidget* parent, QLabel*& member, const char* name, const QString& text,
                        int left, int top, int width, int height = 20) {
    member = new QLabel(text, parent);
    member->setObjectName(QString::fromLatin1(name));
    member->setGeometry(left, top, width, height);
  };
  auto mkEdit = [this](QLineEdit*& member, const char* name, int top) {
    member = new QLineEdit(this);
    member->setObjectName(QString::fromLatin1(name));
    member->setGeometry(128, top, 316, 28);
  };

  mkLabel(this, lblTitle, "lblTitle", tr("Tell us about your business"), 16, 12, 428, 24);
  bold(lblTitle);
  int top = 44;
  // Holds the addresses of the member pointers, since the widgets do not exist until the loop
  // below creates them.
  struct TField {
    QLabel** label;
    const char* labelName;
    QString text;
    QLineEdit** edit;
    const char* editName;
  } fields[] = {
      {&lblName, "lblName", tr("Name"), &edName, "edName"},
      {&lblCompany, "lblCompany", tr("Company name"), &edCompany, "edCompany"},
      {&lblEmail, "lblEmail", tr("Email"), &edEmail, "edEmail"},
      {&lblPhone, "lblPhone", tr("Contact number"), &edPhone, "edPhone"},
      {&lblAddress, "lblAddress", tr("Address"), &edAddress, "edAddress"},
  };
  // Rows start at 44 and step by 34, so the five edits sit at 44, 78, 112, 146 and 180, and top
  // ends at 214. The 4-pixel offset centres a 20-pixel label on a 28-pixel edit. A sixth row would
  // push the message box, now ending at 434, into the buttons at 458.
  for (auto& f : fields) {
    mkLabel(this, *f.label, f.labelName, f.text, 16, top + 4, 108);
    mkEdit(*f.edit, f.editName, top);
    (*f.label)->setBuddy(*f.edit);
    top += 34;
  }
  mkLabel(this, lblProduct, "lblProduct", tr("Which product interests you?"), 16, top, 428);
  cbProduct = new QComboBox(this);
  cbProduct->setObjectName(QStringLiteral("cbProduct"));
  cbProduct->setGeometry(16, top + 20, 428, 26);
  lblProduct->setBuddy(cbProduct);
  top += 50;
  mkLabel(this, lblHeard, "lblHeard", tr("How did you hear about us?"), 16, top, 428);
  cbHeard = new QComboBox(this);
  cbHeard->setObjectName(QStringLiteral("cbHeard"));
  cbHeard->setGeometry(16, top + 20, 428, 26);
  lblHeard->setBuddy(cbHeard);
  top += 50;
  mkLabel(this, lblMessage, "lblMessage", tr("Message"), 16, top, 428);
  mmMessage = new QPlainTextEdit(this);
  mmMessage->setObjectName(QStringLiteral("mmMessage"));
  mmMessage->setGeometry(16, top + 20, 428, 100);
  mmMessage->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Tab moves on to the next control instead of typing a tab into the message.
  mmMessage->setTabChangesFocus(true);
  lblMessage->setBuddy(mmMessage);

  btnSubmit = new QPushButton(tr("Submit"), this);
  btnSubmit->setObjectName(QStringLiteral("btnSubmit"));
  btnSubmit->setGeometry(180, 458, 100, 30);
  // Enter in a line edit submits. The other two buttons switch off autoDefault, or they would take
  // over this role when focused.
  btnSubmit->setDefault(true);
  mkLabel(this, lblNotSetUp, "lblNotSetUp", QString(), 290, 452, 180, 44);
  lblNotSetUp->setWordWrap(true);
  lblNotSetUp->setStyleSheet(QStringLiteral("color: #b00000"));

  gbReach = new QGroupBox(tr("Reach us directly"), this);
  gbReach->setObjectName(QStringLiteral("gbReach"));
  gbReach->setGeometry(476, 12, 308, 428);
  mkLabel(gbReach, lblNeedHelp, "lblNeedHelp", tr("Need help sooner?"), 16, 28, 276);
  bold(lblNeedHelp);
  mkLabel(gbReach, lblCallUsHeader, "lblCallUsHeader", tr("Call Us"), 16, 60, 276);
  bold(lblCallUsHeader);
  mkLabel(gbReach, lblCallUs, "lblCallUs", QString(), 16, 80, 276, 64);
  mkLabel(gbReach, lblEmailUsHeader, "lblEmailUsHeader", tr("Email Us"), 16, 156, 276);
  bold(lblEmailUsHeader);
  mkLabel(gbReach, lblEmailUs, "lblEmailUs", QString(), 16, 176, 276);
  btnSendEmail = new QPushButton(tr("Send email"), gbReach);
  btnSendEmail->setObjectName(QStringLiteral("btnSendEmail"));
  btnSendEmail->setGeometry(16, 202, 100, 28);
  btnSendEmail->setAutoDefault(false);
  mkLabel(gbReach, lblVisitUsHeader, "lblVisitUsHeader", tr("Visit Us"), 16, 248, 276);
  bold(lblVisitUsHeader);
  mkLabel(gbReach, lblVisitUs, "lblVisitUs", QString(), 16, 268, 276, 140);
  // These texts come from the settings: plain format shows any markup in them literally, and
  // selection lets the user copy a number or address.
  for (QLabel* l : {lblCallUs, lblEmailUs, lblVisitUs}) {
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setTextFormat(Qt::PlainText);
  }
  lblCallUs->setWordWrap(true);
  lblVisitUs->setWordWrap(true);

  btnClose = new QPushButton(tr("Close"), this);
  btnClose->setObjectName(QStringLiteral("btnClose"));
  btnClose->setGeometry(684, 458, 100, 30);
  btnClose->setAutoDefault(false);

  connect(btnSubmit, &QPushButton::clicked, this, &TContactForm::btnSubmitClick);
  connect(btnSendEmail, &QPushButton::clicked, this, &TContactForm::btnSendEmailClick);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);
}

// Clears both lists before filling them, so running it again would not duplicate items.
void TContactForm::FormCreate() {
  cbProduct->clear();
  cbProduct->addItem(tr(SelectOne));
  for (const auto& p : FSettings.ProductNames)
    cbProduct->addItem(qs(p));
  cbProduct->setCurrentIndex(0);
  cbHeard->clear();
  cbHeard->addItems({tr(SelectOne), tr("Search Engine (Google, Yahoo, Etc)"),
                     tr("Recommended by friend"), tr("Events and Advertisement")});
  cbHeard->setCurrentIndex(0);
  lblCallUs->setText(qs(FSettings.ContactPhones));
  lblEmailUs->setText(qs(FSettings.ContactAddress));
  lblVisitUs->setText(qs(FSettings.ContactPostalAddress));
  btnSendEmail->setEnabled(!FSettings.ContactAddress.empty());

  // Empty when nothing needed for sending is missing. Otherwise Submit is disabled and the text
  // naming what is missing becomes the label's tooltip.
  const std::string missing = MissingSmtpSettings(FSettings);
  btnSubmit->setEnabled(missing.empty());
  // Short enough for the room beside the button; the details are in the
  // tooltip.
  lblNotSetUp->setText(tr("Sending is not set up on this computer (see contact.ini)."));
  lblNotSetUp->setToolTip(qs(missing));
  lblNotSetUp->setVisible(!missing.empty());
}

// Single-line fields are trimmed, so one with only spaces counts as empty; the message is passed
// as typed.
TEnquiry TContactForm::Enquiry() const {
  TEnquiry e;
  e.Name = ss(edName->text().trimmed());
  e.Company = ss(edCompany->text().trimmed());
  e.Email = ss(edEmail->text().trimmed());
  e.Phone = ss(edPhone->text().trimmed());
  e.Address = ss(edAddress->text().trimmed());
  // Index 0 is the placeholder and -1 means no selection; either leaves the field at its default.
  // A real choice is stored as the text shown, which for cbHeard is the translated one.
  if (cbProduct->currentIndex() > 0) e.Product = ss(cbProduct->currentText());
  if (cbHeard->currentIndex() > 0) e.Heard = ss(cbHeard->currentText());
  e.Message = ss(mmMessage->toPlainText());
  return e;
}

void TContactForm::message(const QString& text) {
  Prompts.Box(this, QMessageBox::Information, windowTitle(), text);
}

void TContactForm::btnSubmitClick() {
  const TEnquiry e = Enquiry();
  // Filled in by ValidateEnquiry to say which input to focus. A value other than the three handled
  // below leaves the focus alone.
  TEnquiryField field = efNone;
  const std::string invalid = ValidateEnquiry(e, field);
  if (!invalid.empty()) {
    message(qs(invalid));
    if (field == efName)
      edName->setFocus();
    else if (field == efEmail)
      edEmail->setFocus();
    else if (field == efMessage)
      mmMessage->setFocus();
    return;
  }
  // Send's callback processes events, so a second click could otherwise start another submission
  // while this one is still running.
  setEnabled(false);
  btnSubmit->setText(tr("Sending..."));
  QApplication::setOverrideCursor(Qt::WaitCursor);
  std::string error;
  bool ok = false;
  try {
    // The callback keeps the window painting during the send, which runs on this thread.
    ok = Send(FSettings, e, error, [] { QCoreApplication::processEvents(); });
    // Gives the failure message a reason even when Send supplies none.
    if (!ok && error.empty()) error = "unknown error";
  } catch (const std::exception& ex) {
    error = ex.what();
  }
  // Override cursors stack, so this undoes exactly the one set above. It comes before the result
  // is shown, so the user does not meet the message with a wait cursor and a disabled form.
  QApplication::restoreOverrideCursor();
  btnSubmit->setText(tr("Submit"));
  setEnabled(true);
  if (!ok) {
    message(tr("Sorry, we could not send your message.\r\n") + qs(error));
    return;
  }
  message(tr("Thank you! Your message has been sent - we'll get back to you soon."));
  accept();
}

// Opens a mail link to the configured address and carries over nothing typed in the form. It does
// not depend on the sending setup, so it can work while Submit is disabled.
void TContactForm::btnSendEmailClick() {
  const QUrl mail(QStringLiteral("mailto:") + qs(FSettings.ContactAddress));
  if (mail.isValid()) Prompts.OpenUrl(mail);
}
