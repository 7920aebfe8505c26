#pragma once
// The settings dialog: edits the stored settings, checks them, writes them
// into the settings object and saves the file. It does not touch the
// engine: what follows a change is the main window's business once Execute
// returned true.

#include <QDialog>

#include <functional>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QToolButton;
class QWidget;
class TPrompts;
class TVLSettings;

class TSettingsForm : public QDialog {
  Q_OBJECT

public:
  // Shows the dialog modally for settings; true when the user confirmed and
  // the settings were saved. The dialog is freed in every case.
  static bool Execute(QWidget* owner, TVLSettings& settings, TPrompts& prompts);

  // Fills every control from settings (Execute without the exec, for
  // callers that show the dialog themselves).
  TSettingsForm(QWidget* owner, TVLSettings& settings, TPrompts& prompts);

  // Warnings, the folder choice and the desktop's tray.
  TPrompts& Prompts;

  // The object being edited; not owned.
  TVLSettings& Settings;

  // Controls, named as their object names.
  QLabel* lblName = nullptr;
  QLineEdit* edName = nullptr;
  QLabel* lblDownload = nullptr;
  QLineEdit* deDownload = nullptr;  // the folder box's text ...
  QToolButton* btnBrowse = nullptr; // ... and its browse button
  QGroupBox* gbNetwork = nullptr;
  QLabel* lblUdp = nullptr;
  QSpinBox* seUdp = nullptr;
  QLabel* lblTcp = nullptr;
  QSpinBox* seTcp = nullptr;
  QLabel* lblExtra = nullptr;
  QLineEdit* edExtra = nullptr;
  QLabel* lblNetNote = nullptr;
  QGroupBox* gbWan = nullptr;
  QCheckBox* cbWan = nullptr;
  QLabel* lblWanServer = nullptr;
  QLineEdit* edWanServer = nullptr;
  QLabel* lblWanKey = nullptr;
  QLineEdit* edWanKey = nullptr;
  QLineEdit* edWanGroup = nullptr;
  QGroupBox* gbGeneral = nullptr;
  QCheckBox* cbPopup = nullptr;
  QCheckBox* cbHistory = nullptr;
  QCheckBox* cbTray = nullptr;
  // The desktop's start-up entry (TPrompts::StartsAtLogin), not a stored
  // setting: what the desktop's own settings change shows here too.
  QCheckBox* cbAutostart = nullptr;
  // Shown (and cbTray disabled) when the desktop has no tray.
  QLabel* lblTrayNote = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

  // Enables the three relay fields exactly when cbWan is checked.
  void UpdateRelayControls();

public slots:
  void btnOKClick();
  void cbWanChange();
  void btnBrowseClick();

private:
  void build();
  void fill();
};
