#pragma once
// The transfers window: every file transfer the engine knows, sent and
// received, with its progress and outcome. One per run: the main window
// creates it on first use and keeps it; closing it only hides it.

#include <QHash>
#include <QWidget>

#include <functional>
#include <set>
#include <string>

class QLabel;
class QPushButton;
class TTransferRates;
class QTreeWidget;
class QTreeWidgetItem;
class TPrompts;
class TVLMessenger;
struct TTransfer;

class TTransfersForm : public QWidget {
  Q_OBJECT

public:
  // owner: the main window (the transfers window is a top-level window of
  // its own). Fills the list at once. Rows keep transfer ids; the window
  // looks a transfer up in the engine each time it acts on one.
  TTransfersForm(QWidget* owner, TVLMessenger& messenger, TPrompts& prompts);

  // The id of the selected row's transfer, empty when none is selected.
  std::string SelectedTransferId() const;
  // The selected row's transfer as the engine holds it now, or nullptr.
  // Valid until the next call into the engine.
  TTransfer* SelectedTransfer();
  // The row of the transfer with that id (or that transfer's id), or nullptr.
  QTreeWidgetItem* FindRowById(const std::string& id) const;
  QTreeWidgetItem* FindRow(const TTransfer* transfer) const;
  // Gives the row to the transfer and writes its five cells.
  void FillRow(QTreeWidgetItem* row, const TTransfer& transfer);
  // Rebuilds the list from the engine's transfers, keeping the selection.
  void RefreshAll();
  // Refills the transfer's row, adding it at the end when it has none. Does
  // not rebuild the list.
  void UpdateRow(const TTransfer& transfer);
  // Selects the transfer's row, if any, and scrolls it into view.
  void SelectTransfer(const TTransfer& transfer);
  void UpdateButtons();

  // Speeds and times left, kept by the main window; none: percentages only.
  const TTransferRates* Rates = nullptr;
  // The line under the list that sums up the running transfers ("2 running:
  // 45.0 MB of 120.0 MB, 12.3 MB/s, 6 s left"), hidden while none runs.
  void UpdateTotal();

  // Set by the main window to its AcceptOffer.
  std::function<void(QWidget* sender, const std::string& transferId)> OnAccept;

  // Controls, named as their object names.
  QTreeWidget* lvTransfers = nullptr;
  QLabel* lblTotal = nullptr;
  QWidget* pnlButtons = nullptr;
  QPushButton* btnAccept = nullptr;
  QPushButton* btnDecline = nullptr;
  QPushButton* btnCancel = nullptr;
  // A failed transfer again: a send is offered anew, a receive asks its sender.
  QPushButton* btnRetry = nullptr;
  QPushButton* btnOpen = nullptr;
  // Shown for a received folder (a ZIP that carries the marker of one).
  QPushButton* btnExtract = nullptr;
  QPushButton* btnClear = nullptr;
  QPushButton* btnClose = nullptr;

  // Item data roles of a row: column 0 holds its transfer's id (RowIdRole);
  // the Status column holds the percentage while the transfer runs, else -1
  // (RowPercentRole).
  static constexpr int RowIdRole = Qt::UserRole + 1;
  static constexpr int RowPercentRole = Qt::UserRole + 2;

public slots:
  void lvTransfersSelectItem();
  void lvTransfersDblClick();
  void btnAcceptClick();
  void btnDeclineClick();
  void btnCancelClick();
  void btnRetryClick();
  void btnOpenClick();
  void btnExtractClick();
  void btnClearClick();
  void btnCloseClick();

protected:
  void keyPressEvent(QKeyEvent* event) override; // Escape closes

private:
  static std::string rowId(const QTreeWidgetItem* row);

  TVLMessenger& Messenger;
  TPrompts& Prompts;
  // Transfer id -> its row, kept in step with the rows, so that UpdateRow
  // finds a row without walking the list.
  QHash<QString, QTreeWidgetItem*> Rows;
  // Whether a completed receive is a sent folder, looked at once per file.
  QHash<QString, bool> SentFolders;
  bool isSentFolder(const TTransfer& transfer);
  // Received folders being unpacked now, by transfer id.
  std::set<std::string> Extracting;
  // Transfer id -> the folder last unpacked from it: Open Folder opens that
  // folder itself while it exists.
  QHash<QString, QString> Extracted;
  QString extractedFolder(const TTransfer& transfer) const;
};
