#pragma once
// The contact form: an enquiry to the maker, sent as a plain-text mail
// through curl, and the maker's phone numbers and addresses.

#include "contact/contact.h"

#include <QDialog>

#include <functional>
#include <string>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class TPrompts;

class TContactForm : public QDialog {
  Q_OBJECT

public:
  // Reads the installation's contact settings (contact.ini beside the program).
  // prompts: its messages and the mail program.
  TContactForm(QWidget* owner, TPrompts& prompts);
  TContactForm(QWidget* owner, TPrompts& prompts, const TContactSettings& settings);

  // The enquiry as the fields hold it now.
  TEnquiry Enquiry() const;
  const TContactSettings& Settings() const { return FSettings; }

  // What Submit calls; SendContactMail unless a test replaces it.
  std::function<bool(const TContactSettings&, const TEnquiry&, std::string&,
                     const std::function<void()>&)>
      Send = SendContactMail;

  // Controls, named as their object names.
  QLabel* lblTitle = nullptr;
  QLabel* lblName = nullptr;
  QLineEdit* edName = nullptr;
  QLabel* lblCompany = nullptr;
  QLineEdit* edCompany = nullptr;
  QLabel* lblEmail = nullptr;
  QLineEdit* edEmail = nullptr;
  QLabel* lblPhone = nullptr;
  QLineEdit* edPhone = nullptr;
  QLabel* lblAddress = nullptr;
  QLineEdit* edAddress = nullptr;
  QLabel* lblProduct = nullptr;
  QComboBox* cbProduct = nullptr;
  QLabel* lblHeard = nullptr;
  QComboBox* cbHeard = nullptr;
  QLabel* lblMessage = nullptr;
  QPlainTextEdit* mmMessage = nullptr;
  QPushButton* btnSubmit = nullptr;
  QLabel* lblNotSetUp = nullptr; // why Submit is off, when it is
  QGroupBox* gbReach = nullptr;
  QLabel* lblNeedHelp = nullptr;
  QLabel* lblCallUsHeader = nullptr;
  QLabel* lblCallUs = nullptr;
  QLabel* lblEmailUsHeader = nullptr;
  QLabel* lblEmailUs = nullptr;
  QPushButton* btnSendEmail = nullptr;
  QLabel* lblVisitUsHeader = nullptr;
  QLabel* lblVisitUs = nullptr;
  QPushButton* btnClose = nullptr;

public slots:
  void FormCreate();
  void btnSubmitClick();
  void btnSendEmailClick();

private:
  void build();
  void message(const QString& text);

  TPrompts& Prompts;
  TContactSettings FSettings;
};
