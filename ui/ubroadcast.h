#pragma once
// The broadcast dialog: one message to several users at once. The dialog
// sends it itself (one broadcast SendText per chosen user) and leaves the
// ids it sent to in Recipients, so the main window can add the line to the
// chat windows open for them.

#include <QDialog>
// Callers read mmText after the dialog closed.
#include <QPlainTextEdit>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QWidget;
class TPrompts;
class TVLMessenger;

class TBroadcastForm : public QDialog {
  Q_OBJECT

public:
  // Lists the engine's online users, all checked, in the engine's order.
  TBroadcastForm(QWidget* owner, TVLMessenger& messenger, TPrompts& prompts);

  TVLMessenger& Messenger;
  TPrompts& Prompts;
  // Ids of the users the message was sent to, in list order.
  std::vector<std::string> Recipients;

  // Controls, named as their object names. Each item of clbUsers carries
  // its peer's id as Qt::UserRole data.
  QWidget* pnlUsers = nullptr;
  QLabel* lblUsers = nullptr;
  QListWidget* clbUsers = nullptr;
  QPushButton* btnAll = nullptr;
  QPushButton* btnNone = nullptr;
  QWidget* pnlText = nullptr;
  QLabel* lblText = nullptr;
  QPlainTextEdit* mmText = nullptr;
  QWidget* pnlButtons = nullptr;
  QPushButton* btnSend = nullptr;
  QPushButton* btnCancel = nullptr;

public slots:
  void btnAllClick();
  void btnNoneClick();
  void btnSendClick();

private:
  void setAllChecked(bool checked);
};
