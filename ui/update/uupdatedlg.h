#pragma once
// The update check and the dialog that offers a found update. The silent
// check runs once after start-up and at most every 20 hours; the requested
// one comes from the Help menu. The dialog downloads, verifies and stages the
// release and hands the installation over to the updater helper, which waits
// for this program to end.

#include "update/vlupdate.h"

#include <QDialog>
#include <QMessageBox>

#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class TPrompts;
class TfrmUpdate;

// Runs a manifest check; silent: the start-up check, which does nothing
// unless 20 hours have passed since the last one, shows no errors and does
// not offer the version the user chose to skip. A check that arrives while
// another one runs does nothing. The boxes and the dialog go through prompts
// (the dialog through RunDialog); quit ends the program after a hand-over
// (QApplication::quit when empty). settingsFile: the settings file the
// program runs with, which the updated program is started on again (empty:
// started without one, on the default).
void CheckForUpdates(TPrompts& prompts, bool silent, std::function<void()> quit = {},
                     std::string settingsFile = {});

class TfrmUpdate : public QDialog {
  Q_OBJECT

public:
  // silent: opened by the silent check, which offers "Skip This Version".
  TfrmUpdate(const TUpdateInfo& info, bool silent, TPrompts& prompts,
             std::function<void()> quit = {}, std::string settingsFile = {},
             QWidget* parent = nullptr);
  ~TfrmUpdate() override;

  const TUpdateInfo& Info() const { return FInfo; }
  bool Silent() const { return FSilent; }
  // True while "Update Now" runs.
  bool Busy() const { return FBusy; }

  // Controls, named as their object names. The buttons of the other set are
  // null: btnDownloads and btnClose for a manual-only release, btnUpdate,
  // btnLater and (silent check only) btnSkip otherwise.
  QLabel* lblTitle = nullptr;
  QLabel* lblVersion = nullptr;
  QPlainTextEdit* mmNotes = nullptr;
  QLabel* lblStatus = nullptr;
  QPushButton* btnUpdate = nullptr;
  QPushButton* btnLater = nullptr;
  QPushButton* btnSkip = nullptr;
  QPushButton* btnDownloads = nullptr;
  QPushButton* btnClose = nullptr;

public slots:
  void btnUpdateClick();
  void btnLaterClick();
  void btnSkipClick();
  void btnDownloadsClick();
  void btnCloseClick();
  void reject() override;

protected:
  void closeEvent(QCloseEvent* event) override;

private:
  void build();
  // Shows text in the status line, in red for an error.
  void setStatus(const QString& text, bool error);
  void setButtonsEnabled(bool enabled);
  void failed(const std::string& error);

  TUpdateInfo FInfo;
  bool FSilent;
  TPrompts& Prompts;
  std::function<void()> Quit;
  std::string SettingsFile;
  bool FBusy = false;
};
