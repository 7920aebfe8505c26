/*
 * Runs a text search over the saved history and shows the hits in a window of their own. The
 * search button or Return leads to btnSearchClick, which lets Search refill the list and then
 * moves the focus. Each row carries its peer id, line number and full line as item data, so
 * btnOpenClick needs only the current row to call OnOpen. The creator sets PeerName and OnOpen
 * from outside, and the window also works while either is unset.
 */
#include "ui/usearch.h"

#include "storage/history.h"
#include "ui/utext.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// These values index the columns, so their order must match the header labels; ColumnCount stays
// last to give the number of columns.
enum TColumn { colPeer = 0, colTime, colText, ColumnCount };

// The line without the stamp that the Time column already shows.
std::string withoutStamp(const std::string& line, const std::string& time) {
  // The stamp is 19 characters, with the time in the 16 after the first. With the time "2024-05-01
  // 12:30", the line "[2024-05-01 12:30] Hi" becomes "Hi". A line with nothing after the stamp, or
  // with another time in it, stays whole.
  if (!time.empty() && line.size() > 19 && line.compare(1, 16, time) == 0) return line.substr(19);
  return line;
}

} // namespace

TSearchForm::TSearchForm(QWidget* owner, std::string historyDir)
    : QWidget(owner, Qt::Window), HistoryDir(std::move(historyDir)) {
  setWindowTitle(tr("Search History"));
  resize(640, 420);

  auto* form = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  auto* label = new QLabel(tr("&Find:"), this);
  edSearch = new QLineEdit(this);
  edSearch->setObjectName("edSearch");
  edSearch->setClearButtonEnabled(true);
  edSearch->setPlaceholderText(tr("Text in any conversation"));
  label->setBuddy(edSearch);
  btnSearch = new QPushButton(tr("&Search"), this);
  btnSearch->setObjectName("btnSearch");
  btnSearch->setDefault(true);
  top->addWidget(label);
  top->addWidget(edSearch, 1);
  top->addWidget(btnSearch);
  form->addLayout(top);

  lvHits = new QTreeWidget(this);
  lvHits->setObjectName("lvHits");
  lvHits->setColumnCount(ColumnCount);
  lvHits->setHeaderLabels({tr("User"), tr("Time"), tr("Text")});
  lvHits->setRootIsDecorated(false);
  // Lets the view measure one row instead of all of them, which counts with up to MaxHits rows.
  lvHits->setUniformRowHeights(true);
  lvHits->header()->setSectionResizeMode(colPeer, QHeaderView::ResizeToContents);
  lvHits->header()->setSectionResizeMode(colTime, QHeaderView::ResizeToContents);
  lvHits->header()->setStretchLastSection(true);
  form->addWidget(lvHits, 1);

  auto* bottom = new QHBoxLayout;
  lblResult = new QLabel(this);
  lblResult->setObjectName("lblResult");
  btnOpen = new QPushButton(tr("&Open Chat"), this);
  btnOpen->setObjectName("btnOpen");
  btnOpen->setEnabled(false);
  btnOpen->setAutoDefault(false);
  btnClose = new QPushButton(tr("Close"), this);
  btnClose->setObjectName("btnClose");
  btnClose->setAutoDefault(false);
  bottom->addWidget(lblResult, 1);
  bottom->addWidget(btnOpen);
  bottom->addWidget(btnClose);
  form->addLayout(bottom);

  connect(btnSearch, &QPushButton::clicked, this, &TSearchForm::btnSearchClick);
  // Return is connected by hand because a plain QWidget does not press a default button as a
  // QDialog does.
  connect(edSearch, &QLineEdit::returnPressed, this, &TSearchForm::btnSearchClick);
  connect(btnOpen, &QPushButton::clicked, this, &TSearchForm::btnOpenClick);
  connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
  connect(lvHits, &QTreeWidget::itemActivated, this, &TSearchForm::btnOpenClick);
  connect(lvHits, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* item) { btnOpen->setEnabled(item != nullptr); });
}

int TSearchForm::Search() {
  FSearched = edSearch->text();
  lvHits->clear();
  btnOpen->setEnabled(false);
  if (FSearched.isEmpty()) {
    lblResult->clear();
    return 0;
  }
  std::vector<THistoryHit> hits = SearchAllHistory(HistoryDir, ss(FSearched), MaxHits);
  // Newest first; the lines of one message stay in their order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const THistoryHit& a, const THistoryHit& b) { return a.Time > b.Time; });
  QList<QTreeWidgetItem*> rows;
  rows.reserve(qsizetype(hits.size()));
  for (const THistoryHit& hit : hits) {
    QString name = PeerName ? PeerName(hit.PeerId) : QString();
    if (name.isEmpty()) name = qs(hit.PeerId);
    auto* row = new QTreeWidgetItem;
    row->setText(colPeer, CellText(ss(name)));
    row->setText(colTime, qs(hit.Time));
    row->setText(colText, CellText(withoutStamp(hit.Text, hit.Time)));
    row->setData(colPeer, HitPeerRole, qs(hit.PeerId));
    row->setData(colPeer, HitLineRole, qint64(hit.Line));
    // The whole line, stamp included, is kept for OnOpen; the Text column may show less of it.
    row->setData(colPeer, HitTextRole, qs(hit.Text));
    rows.append(row);
  }
  lvHits->addTopLevelItems(rows);
  const int n = int(hits.size());
  if (n == 0)
    lblResult->setText(tr("Not found"));
  else if (hits.size() >= MaxHits)
    lblResult->setText(tr("The first %n line(s); make the text longer to see fewer.", nullptr, n));
  else
    lblResult->setText(tr("%n line(s) found", nullptr, n));
  // Selecting the newest hit fires currentItemChanged, which enables btnOpen again.
  if (n > 0) lvHits->setCurrentItem(lvHits->topLevelItem(0));
  return n;
}

void TSearchForm::btnSearchClick() {
  Search();
  // With hits the arrow keys work in the list at once; without any, the focus stays put so the
  // text can be changed.
  if (lvHits->topLevelItemCount() > 0) lvHits->setFocus();
}

void TSearchForm::btnOpenClick() {
  QTreeWidgetItem* row = lvHits->currentItem();
  // Calling an empty std::function would throw, so an unset OnOpen makes this do nothing.
  if (!row || !OnOpen) return;
  OnOpen(ss(row->data(colPeer, HitPeerRole).toString()),
         row->data(colPeer, HitLineRole).toLongLong(),
         ss(row->data(colPeer, HitTextRole).toString()));
}

void TSearchForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}
