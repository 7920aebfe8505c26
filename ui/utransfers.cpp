/*
 * Shows the engine's transfers as rows of a list and turns button clicks into calls on the engine.
 * Rows carry only transfer ids: each handler takes the selected id, looks the transfer up in the
 * engine, acts, and then refreshes the row and the buttons. FillRow is the one place that writes
 * cells and keeps the id-to-row map in step; RefreshAll and UpdateRow both go through it.
 * UpdateButtons derives the state of the buttons from the selected transfer, so it has to run
 * after any change to the selection, the transfer or the extraction records.
 */
#include "ui/utransfers.h"

#include "archive/folderzip.h"
#include "core/vlcore.h"
#include "platform/platform.h"
#include "ui/ufolders.h"
#include "ui/uimageview.h"
#include "ui/uprompts.h"
#include "ui/ushell.h"
#include "ui/utext.h"
#include "ui/utransferrate.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

enum TColumn { colFile = 0, colUser, colDirection, colSize, colStatus, ColumnCount };

// Indexed in FillRow with 1 for tdReceive and 0 for anything else.
const char* const DirectionNames[2] = {"Sending", "Receiving"};

// The Status cell of a running transfer: a progress bar with the cell's own
// text ("42%") on it. Every other cell is drawn as usual.
class TStatusDelegate : public QStyledItemDelegate {
public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    // FillRow stores -1 in this role for a transfer that is not active, which sends the cell down
    // the ordinary drawing path. A cell without the role at all goes the same way.
    const QVariant percent = index.data(TTransfersForm::RowPercentRole);
    if (!percent.isValid() || percent.toInt() < 0) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // Background and selection first, so that a selected row stays marked.
    item.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);

    QStyleOptionProgressBar bar;
    // initFrom fills in the values of the whole list widget, so state, direction, rectangle and
    // font metrics are set again from the cell. Otherwise the bar would be laid out over the
    // entire list.
    bar.initFrom(widget);
    bar.state = option.state | QStyle::State_Horizontal;
    bar.direction = option.direction;
    bar.rect = option.rect.adjusted(1, 1, -1, -1);
    bar.fontMetrics = option.fontMetrics;
    bar.minimum = 0;
    bar.maximum = 100;
    // The bar is held to its range, while the text beside it comes unchanged from the cell.
    bar.progress = std::clamp(percent.toInt(), 0, 100);
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  }
};

QPushButton* makeButton(QWidget* parent, const char* name, const char* caption, int width) {
  auto* b = new QPushButton(QString::fromUtf8(caption), parent);
  b->setObjectName(name);
  b->setFixedSize(width, 30);
  b->setAutoDefault(false);
  return b;
}

} // namespace

TTransfersForm::TTransfersForm(QWidget* owner, TVLMessenger& messenger, TPrompts& prompts)
    : QWidget(owner, Qt::Window), Messenger(messenger), Prompts(prompts) {
  setWindowTitle("File Transfers");
  resize(680, 320);

  auto* form = new QVBoxLayout(this);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(0);

  auto* listArea = new QVBoxLayout;
  listArea->setContentsMargins(4, 4, 4, 4);
  lvTransfers = new QTreeWidget(this);
  lvTransfers->setObjectName("lvTransfers");
  lvTransfers->setAccessibleName("File transfers");
  lvTransfers->setColumnCount(ColumnCount);
  lvTransfers->setHeaderLabels({"File", "User", "Direction", "Size", "Status"});
  lvTransfers->setRootIsDecorated(false);
  lvTransfers->setItemsExpandable(false);
  lvTransfers->setUniformRowHeights(true);
  lvTransfers->setAllColumnsShowFocus(true);
  lvTransfers->setSelectionMode(QAbstractItemView::SingleSelection);
  lvTransfers->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvTransfers->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rows stay in the order they were added: the engine's order after RefreshAll, with later
  // arrivals from UpdateRow at the end.
  lvTransfers->setSortingEnabled(false);
  lvTransfers->header()->setStretchLastSection(false);
  lvTransfers->header()->setSectionsMovable(false);
  const int widths[ColumnCount] = {200, 110, 80, 80, 180};
  for (int c = 0; c < ColumnCount; ++c)
    lvTransfers->setColumnWidth(c, widths[c]);
  // The view does not take ownership of a delegate, so the list is made its parent and deletes it.
  lvTransfers->setItemDelegateForColumn(colStatus, new TStatusDelegate(lvTransfers));
  {
    // The selection stays visible when the list does not have the focus.
    QPalette pal = lvTransfers->palette();
    for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText})
      pal.setColor(QPalette::Inactive, role, pal.color(QPalette::Active, role));
    lvTransfers->setPalette(pal);
  }
  listArea->addWidget(lvTransfers);
  lblTotal = new QLabel(this);
  lblTotal->setObjectName("lblTotal");
  // Stays hidden until UpdateTotal finds an active transfer.
  lblTotal->hide();
  listArea->addWidget(lblTotal);
  form->addLayout(listArea, 1);

  pnlButtons = new QWidget(this);
  pnlButtons->setObjectName("pnlButtons");
  pnlButtons->setFixedHeight(42);
  auto* buttons = new QHBoxLayout(pnlButtons);
  buttons->setContentsMargins(4, 6, 4, 6);
  buttons->setSpacing(4);
  btnAccept = makeButton(pnlButtons, "btnAccept", "&Accept", 80);
  btnDecline = makeButton(pnlButtons, "btnDecline", "&Decline", 80);
  btnCancel = makeButton(pnlButtons, "btnCancel", "&Cancel", 80);
  btnRetry = makeButton(pnlButtons, "btnRetry", "&Retry", 80);
  btnRetry->setToolTip(
      QStringLiteral("Try the failed transfer again; a receive continues from what it kept"));
  btnOpen = makeButton(pnlButtons, "btnOpen", "&Open Folder", 104);
  btnExtract = makeButton(pnlButtons, "btnExtract", "E&xtract Here", 104);
  btnExtract->setToolTip(QStringLiteral("Unpack the received folder into a new folder beside it"));
  btnClear = makeButton(pnlButtons, "btnClear", "C&lear Finished", 112);
  btnClose = makeButton(pnlButtons, "btnClose", "Close", 80);
  for (QPushButton* b : {btnAccept, btnDecline, btnCancel, btnRetry, btnOpen, btnExtract, btnClear})
    buttons->addWidget(b);
  buttons->addStretch(1);
  buttons->addWidget(btnClose);
  form->addWidget(pnlButtons);

  connect(lvTransfers, &QTreeWidget::itemSelectionChanged, this,
          &TTransfersForm::lvTransfersSelectItem);
  connect(lvTransfers, &QTreeWidget::itemDoubleClicked, this, &TTransfersForm::lvTransfersDblClick);
  connect(btnAccept, &QPushButton::clicked, this, &TTransfersForm::btnAcceptClick);
  connect(btnDecline, &QPushButton::clicked, this, &TTransfersForm::btnDeclineClick);
  connect(btnCancel, &QPushButton::clicked, this, &TTransfersForm::btnCancelClick);
  connect(btnRetry, &QPushButton::clicked, this, &TTransfersForm::btnRetryClick);
  connect(btnOpen, &QPushButton::clicked, this, &TTransfersForm::btnOpenClick);
  connect(btnExtract, &QPushButton::clicked, this, &TTransfersForm::btnExtractClick);
  connect(btnClear, &QPushButton::clicked, this, &TTransfersForm::btnClearClick);
  connect(btnClose, &QPushButton::clicked, this, &TTransfersForm::btnCloseClick);

  // Comes last because it needs the list, the total label and every button to exist. Rates is
  // still null here, so this first fill shows the state texts without speeds; a later refresh,
  // once Rates is set, adds them.
  RefreshAll();
}

// ---- rows ------------------------------------------------------------------------------

std::string TTransfersForm::rowId(const QTreeWidgetItem* row) {
  return row ? row->data(colFile, RowIdRole).toString().toStdString() : std::string();
}

std::string TTransfersForm::SelectedTransferId() const {
  const QList<QTreeWidgetItem*> selected = lvTransfers->selectedItems();
  return selected.isEmpty() ? std::string() : rowId(selected.first());
}

// The pointer is looked up anew on each call and is not to be kept across calls into the engine.
// An id whose transfer is gone gives nullptr, just like no selection, so callers need a single
// check.
TTransfer* TTransfersForm::SelectedTransfer() {
  const std::string id = SelectedTransferId();
  // ClearFinished frees transfers behind the rows' backs.
  return id.empty() ? nullptr : Messenger.FindTransfer(id);
}

QTreeWidgetItem* TTransfersForm::FindRowById(const std::string& id) const {
  return id.empty() ? nullptr : Rows.value(QString::fromStdString(id), nullptr);
}

QTreeWidgetItem* TTransfersForm::FindRow(const TTransfer* transfer) const {
  return transfer ? FindRowById(transfer->Id) : nullptr;
}

// Serves new rows and rows already in the list alike. The map entry is settled first, then the
// cells are written, so FindRowById finds the row as soon as this returns, even before the row is
// added to the list.
void TTransfersForm::FillRow(QTreeWidgetItem* row, const TTransfer& transfer) {
  if (!row) return;
  const QString id = QString::fromStdString(transfer.Id);
  // Giving a row to another transfer takes it off the old one's entry.
  const QString old = row->data(colFile, RowIdRole).toString();
  if (!old.isEmpty() && old != id) {
    // The old id's entry goes only if it still points to this row. Another row may have taken that
    // id over in the meantime, and its entry must survive.
    auto it = Rows.find(old);
    if (it != Rows.end() && it.value() == row) Rows.erase(it);
  }
  Rows.insert(id, row);

  row->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  row->setData(colFile, RowIdRole, id);
  row->setText(colFile, CellText(transfer.FileName));
  row->setText(colUser, CellText(transfer.PeerName));
  row->setText(colDirection, DirectionNames[transfer.Direction == tdReceive ? 1 : 0]);
  row->setText(colSize, QString::fromStdString(FormatSize(transfer.Size)));
  // ProgressText itself begins with the state text, so without Rates the cell only lacks the speed
  // and the time left.
  row->setText(colStatus, Rates ? CellText(Rates->ProgressText(transfer).toStdString())
                                : CellText(transfer.StateText()));
  // This value decides how TStatusDelegate draws the cell: 0 or more gives a bar, -1 plain text.
  row->setData(colStatus, RowPercentRole, transfer.State == tsActive ? transfer.Percent() : -1);
}

void TTransfersForm::RefreshAll() {
  // Taken before the list is cleared, since clearing deletes the rows that hold the ids. The id is
  // kept rather than the row, because the same transfer gets a new row below.
  const std::string selectedId = SelectedTransferId();

  lvTransfers->setUpdatesEnabled(false);
  {
    // One selection update at the end instead of one per removed row.
    const QSignalBlocker quiet(lvTransfers);
    lvTransfers->clear();
    // The map has to be emptied along with the list: its pointers lead to the rows just deleted,
    // and UpdateRow would write through them.
    Rows.clear();
    QList<QTreeWidgetItem*> rows;
    rows.reserve(Messenger.TransferCount());
    for (int i = 0, n = Messenger.TransferCount(); i < n; ++i) {
      auto* row = new QTreeWidgetItem;
      FillRow(row, Messenger.Transfers(i));
      rows.append(row);
    }
    // All rows go in with one call, so the view handles a single insertion however many transfers
    // there are.
    lvTransfers->addTopLevelItems(rows);
  }
  lvTransfers->setUpdatesEnabled(true);
  UpdateTotal();

  if (!selectedId.empty())
    if (const TTransfer* t = Messenger.FindTransfer(selectedId)) SelectTransfer(*t);
  // Needed even though SelectTransfer updates the buttons too: with nothing selected before, or
  // with the selected transfer gone, that call is skipped, and the list's own signals were blocked
  // during the rebuild.
  UpdateButtons();
}

// Leaves the total line alone; whoever reports progress through here has to call UpdateTotal as
// well for the sum to follow.
void TTransfersForm::UpdateRow(const TTransfer& transfer) {
  QTreeWidgetItem* row = FindRow(&transfer);
  if (!row) {
    row = new QTreeWidgetItem;
    // Filled before it is added, so the row enters the list with its id and texts complete.
    FillRow(row, transfer);
    lvTransfers->addTopLevelItem(row);
  } else {
    FillRow(row, transfer);
  }
  UpdateButtons();
}

// Sums up the engine's transfers, not the rows, so it does not depend on the list being up to
// date. A transfer that is active but still has Checking above 0 counts here with its bytes; as
// Sample keeps no meter for it, the time left is withheld meanwhile.
void TTransfersForm::UpdateTotal() {
  std::vector<const TTransfer*> running;
  for (int i = 0, n = Messenger.TransferCount(); i < n; ++i)
    if (Messenger.Transfers(i).State == tsActive) running.push_back(&Messenger.Transfers(i));
  if (running.empty()) {
    lblTotal->hide();
    return;
  }
  // Stands in when Rates is not set. With no meters each rate is 0, but counts and sizes are still
  // added up, so the line reads without speed and time left.
  const TTransferRates none;
  const TTransferRates::TTotal total = (Rates ? *Rates : none).Total(running);
  QString text = tr("%n running: %1 of %2", nullptr, total.Running)
                     .arg(QString::fromStdString(FormatSize(total.Done)),
                          QString::fromStdString(FormatSize(total.Size)));
  if (total.Rate > 0) text += QStringLiteral(", ") + TTransferRates::FormatRate(total.Rate);
  if (total.SecondsLeft >= 0)
    text +=
        QStringLiteral(", ") + tr("%1 left").arg(TTransferRates::FormatDuration(total.SecondsLeft));
  lblTotal->setText(text);
  lblTotal->show();
}

// Does nothing to the list when the transfer has no row, so a new transfer needs UpdateRow first,
// as in btnRetryClick.
void TTransfersForm::SelectTransfer(const TTransfer& transfer) {
  if (QTreeWidgetItem* row = FindRow(&transfer)) {
    lvTransfers->setCurrentItem(row);
    row->setSelected(true);
    lvTransfers->scrollToItem(row, QAbstractItemView::EnsureVisible);
  }
  // Called directly because a row that was selected already sends no selection signal, though its
  // transfer may have changed.
  UpdateButtons();
}

void TTransfersForm::UpdateButtons() {
  const TTransfer* t = SelectedTransfer();
  // Only an incoming offer can be answered. A waiting send belongs to the other side's decision
  // and can merely be cancelled.
  const bool answerable = t && t->Direction == tdReceive && t->State == tsWaiting;
  btnAccept->setEnabled(answerable);
  btnDecline->setEnabled(answerable);
  btnCancel->setEnabled(t && (t->State == tsWaiting || t->State == tsActive));
  // Shown for a failed transfer only, so it never crowds Extract Here out.
  btnRetry->setVisible(t && t->State == tsFailed);
  // A failed transfer with Retried set keeps the button in view but greyed, so the row of buttons
  // does not shift after a retry.
  btnRetry->setEnabled(t && t->State == tsFailed && !t->Retried);
  btnOpen->setEnabled(t && !t->LocalPath.empty());
  btnOpen->setToolTip(t && !extractedFolder(*t).isEmpty()
                          ? QStringLiteral("Open the folder extracted from the file")
                          : QStringLiteral("Open the folder that holds the file"));
  // Runs on each selection change and row update, which is why isSentFolder remembers its answer
  // instead of opening the file again.
  btnExtract->setVisible(t && isSentFolder(*t));
  // Greyed while this very transfer is being unpacked; other received folders can be unpacked at
  // the same time.
  btnExtract->setEnabled(t && !Extracting.count(t->Id));
  btnClear->setEnabled(true);
  btnClose->setEnabled(true);
}

// ---- handlers --------------------------------------------------------------------------

void TTransfersForm::lvTransfersSelectItem() {
  UpdateButtons();
}

// Picks the action by state: a waiting receive is accepted, a completed transfer whose file still
// exists is shown or opened. In any other state, or when the file has gone, nothing happens.
void TTransfersForm::lvTransfersDblClick() {
  const TTransfer* t = SelectedTransfer();
  if (!t) return;
  if (t->Direction == tdReceive && t->State == tsWaiting) {
    btnAcceptClick();
  } else if (t->State == tsCompleted && !t->LocalPath.empty() &&
             platform::FileExists(t->LocalPath)) {
    // Copied: the viewer and the desktop get the engine's text, not a
    // pointer into its table.
    const std::string path = t->LocalPath;
    // A picture the viewer cannot show (a format without its plugin, a
    // damaged file) goes to the desktop's own handler like any other file.
    if (!IsImageFile(path) ||
        !ShowImage(Prompts, path,
                   "Image - " +
                       QString::fromUtf8(t->FileName.data(), qsizetype(t->FileName.size())),
                   true))
      OpenWithShell(Prompts, path);
  }
}

void TTransfersForm::btnAcceptClick() {
  const std::string id = SelectedTransferId();
  // Hands over the id, not the pointer, so the callback looks the transfer up itself. The row is
  // not refreshed here; that is left to whoever handles the acceptance.
  if (Messenger.FindTransfer(id) && OnAccept) OnAccept(this, id);
}

void TTransfersForm::btnDeclineClick() {
  const std::string id = SelectedTransferId();
  // The pointer serves for this one call only. The engine may change its table while declining, so
  // the transfer is looked up a second time by id before its row is written.
  if (TTransfer* t = Messenger.FindTransfer(id)) Messenger.DeclineTransfer(*t);
  // The engine's callback normally refreshed the row already; this keeps the
  // window right when nobody passes the callbacks on.
  if (const TTransfer* again = Messenger.FindTransfer(id)) UpdateRow(*again);
}

void TTransfersForm::btnCancelClick() {
  const std::string id = SelectedTransferId();
  if (TTransfer* t = Messenger.FindTransfer(id)) Messenger.CancelTransfer(*t);
  // Looked up again for the same reason as in btnDeclineClick; a transfer that no longer exists
  // leaves its row as it was.
  if (const TTransfer* again = Messenger.FindTransfer(id)) UpdateRow(*again);
}

void TTransfersForm::btnOpenClick() {
  const TTransfer* t = SelectedTransfer();
  if (!t || t->LocalPath.empty()) return;
  const QString extracted = extractedFolder(*t);
  if (!extracted.isEmpty())
    OpenWithShell(Prompts, extracted.toStdString());
  else
    OpenContainingFolder(Prompts, t->LocalPath);
}

QString TTransfersForm::extractedFolder(const TTransfer& t) const {
  // Gives an empty string for a transfer that was never unpacked, so callers see no difference
  // between that and a folder that has since disappeared.
  const QString folder = Extracted.value(QString::fromStdString(t.Id));
  // Moved or deleted since: the ZIP's folder again.
  return !folder.isEmpty() && platform::DirectoryExists(folder.toStdString()) ? folder : QString();
}

bool TTransfersForm::isSentFolder(const TTransfer& t) {
  // Tested before the cache, so that nothing is recorded while a receive is still running. A false
  // stored too early would hide Extract Here for good, as entries are not looked at twice.
  if (t.Direction != tdReceive || t.State != tsCompleted || t.LocalPath.empty()) return false;
  const QString id = QString::fromStdString(t.Id);
  const auto it = SentFolders.constFind(id);
  if (it != SentFolders.constEnd()) return *it;
  const bool sent = IsSentFolder(t.LocalPath);
  SentFolders.insert(id, sent);
  return sent;
}

void TTransfersForm::btnRetryClick() {
  const std::string id = SelectedTransferId();
  TTransfer* t = Messenger.FindTransfer(id);
  if (!t || t->State != tsFailed) return;
  TTransfer* offered = nullptr;
  // An empty reason means the engine does not object. RetryTransfer can still fail after that, and
  // the message then falls back to the user not being reachable.
  const std::string why = Messenger.RetryRefusal(*t);
  const bool asked = why.empty() && Messenger.RetryTransfer(*t, &offered);
  if (!asked) {
    Prompts.Box(this, QMessageBox::Warning, QApplication::applicationDisplayName(),
                QString::fromStdString("The transfer cannot be tried again now. " +
                                       (why.empty() ? "Its user is not reachable." : why + ".")));
    return;
  }
  // A receive stays as it is until its sender offers the file again.
  if (const TTransfer* was = Messenger.FindTransfer(id)) UpdateRow(*was);
  // Set when the retry produced a transfer to show: it gets its row first and is then selected,
  // which moves the buttons from the failed transfer to the new one.
  if (offered) {
    UpdateRow(*offered);
    SelectTransfer(*offered);
  }
  UpdateButtons();
}

void TTransfersForm::btnExtractClick() {
  const TTransfer* t = SelectedTransfer();
  if (!t || !isSentFolder(*t) || Extracting.count(t->Id)) return;
  // Copied: the worker gets the engine's text, not a pointer into its table.
  const std::string id = t->Id, zip = t->LocalPath, name = t->FileName;
  // Entered before the work starts, so a second click is turned away by the check above while the
  // first is under way. The last lambda takes it out again.
  Extracting.insert(id);
  UpdateButtons();
  struct TResult {
    std::string Folder, Error;
  };
  // Shared by both lambdas, because this handler has returned by the time they need it. The first
  // one writes the result and touches no member of the window; the second one reads it.
  auto result = std::make_shared<TResult>();
  RunAside(
      this,
      [result, zip] {
        try {
          result->Folder = ExtractSentFolder(zip);
        } catch (const std::exception& e) {
          // The failure travels as text, and a non-empty Error is how the second lambda recognises
          // it.
          result->Error = e.what();
        }
      },
      [this, result, id, name] {
        // Done before the outcome is examined, so the button is free again after a failure too,
        // even while the message box is still open.
        Extracting.erase(id);
        UpdateButtons();
        if (!result->Error.empty()) {
          Prompts.Box(
              this, QMessageBox::Warning, QApplication::applicationDisplayName(),
              QString::fromStdString("Could not extract \"" + name + "\": " + result->Error));
          return;
        }
        // A later extraction of the same transfer replaces the entry, so Open Folder leads to the
        // newest one. The buttons are updated once more because the tooltip of Open Folder depends
        // on this entry.
        Extracted.insert(QString::fromStdString(id), QString::fromStdString(result->Folder));
        UpdateButtons();
        Prompts.OpenUrl(QUrl::fromLocalFile(QString::fromStdString(result->Folder)));
      });
}

void TTransfersForm::btnClearClick() {
  Messenger.ClearFinished();
  // A full rebuild, since any number of transfers may have gone and UpdateRow can only add or
  // refill rows, not remove them.
  RefreshAll();
}

void TTransfersForm::btnCloseClick() {
  close();
}

void TTransfersForm::keyPressEvent(QKeyEvent* event) {
  // Only Escape without modifiers closes the window; all other keys that arrive here go on to
  // QWidget.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    btnCloseClick();
    return;
  }
  QWidget::keyPressEvent(event);
}
