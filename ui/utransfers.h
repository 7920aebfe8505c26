#pragma once
// The transfers window: every file transfer the engine knows, sent and
// received, with its progress and outcome. One per run: the main window
// creates it on first use and keeps it; closing it only hides it.

#include <QHash>
#include <QWidget>

#include <functional>
#include <string>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class TVLMessenger;
struct TTransfer;

class TTransfersForm : public QWidget {
  Q_OBJECT

public:
  // owner: the main window (the transfers window is a top-level window of
  // its own). Fills the list at once.
  TTransfersForm(QWidget* owner, TVLMessenger& messenger);

  // The transfer of the selected row, or nullptr. Never a transfer the
  // engine has already freed.
  TTransfer* SelectedTransfer();
  // The row whose attached transfer is this one (by identity), or nullptr.
  QTreeWidgetItem* FindRow(const TTransfer* transfer);
  // Attaches the transfer to the row and writes its five cells.
  void FillRow(QTreeWidgetItem* row, TTransfer& transfer);
  // Rebuilds the list from the engine's transfers, keeping the selection.
  void RefreshAll();
  // Refills the transfer's row, adding it at the end when it has none. Does
  // not rebuild the list.
  void UpdateRow(TTransfer& transfer);
  // Selects the transfer's row, if any, and scrolls it into view.
  void SelectTransfer(TTransfer& transfer);
  void UpdateButtons();

  // Set by the main window to its AcceptOffer.
  std::function<void(QWidget* sender, TTransfer* transfer)> OnAccept;

  // Controls, named as their object names.
  QTreeWidget* lvTransfers = nullptr;
  QWidget* pnlButtons = nullptr;
  QPushButton* btnAccept = nullptr;
  QPushButton* btnDecline = nullptr;
  QPushButton* btnCancel = nullptr;
  QPushButton* btnOpen = nullptr;
  QPushButton* btnClear = nullptr;
  QPushButton* btnClose = nullptr;

  // Item data roles of a row: column 0 holds the attached transfer
  // (RowTransferRole, a pointer that is only compared, never followed
  // before the engine confirms it) and its id (RowIdRole); the Status
  // column holds the percentage while the transfer runs, else -1
  // (RowPercentRole).
  static constexpr int RowTransferRole = Qt::UserRole;
  static constexpr int RowIdRole = Qt::UserRole + 1;
  static constexpr int RowPercentRole = Qt::UserRole + 2;

public slots:
  void lvTransfersSelectItem();
  void lvTransfersDblClick();
  void btnAcceptClick();
  void btnDeclineClick();
  void btnCancelClick();
  void btnOpenClick();
  void btnClearClick();
  void btnCloseClick();

protected:
  void keyPressEvent(QKeyEvent* event) override; // Escape closes

private:
  // The row's transfer when the engine still holds it and it is the one the
  // row was filled with (an address may be reused after ClearFinished).
  TTransfer* rowTransfer(QTreeWidgetItem* row);
  // Takes the row out of the list and the index and frees it.
  void dropRow(QTreeWidgetItem* row);

  TVLMessenger& Messenger;
  // Transfer -> its row, kept in step with the rows, so that UpdateRow finds
  // a row without walking the list.
  QHash<const TTransfer*, QTreeWidgetItem*> Rows;
};
