#pragma once
// Search across every conversation's history: a text box, the lines that
// hold the text with their peer and time, and the chat opened at a line.
// One per run: the main window creates it on first use; closing only hides it.

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;

class TSearchForm : public QWidget {
  Q_OBJECT

public:
  // historyDir: the folder of the history files (TVLSettings::HistoryDir).
  TSearchForm(QWidget* owner, std::string historyDir);

  // Lists every line that holds the box's text; how many were found.
  int Search();
  // The text the list was made for.
  const QString& SearchedText() const { return FSearched; }

  // The name a peer id is shown with; the id itself when not set or empty.
  std::function<QString(const std::string& peerId)> PeerName;
  // A hit was chosen: open the peer's chat at that line of its history.
  std::function<void(const std::string& peerId, int64_t line, const std::string& text)> OnOpen;

  // Controls, named as their object names.
  QLineEdit* edSearch = nullptr;
  QPushButton* btnSearch = nullptr;
  QTreeWidget* lvHits = nullptr;
  QLabel* lblResult = nullptr;
  QPushButton* btnOpen = nullptr;
  QPushButton* btnClose = nullptr;

  // Item data roles of a row's first column.
  static constexpr int HitPeerRole = Qt::UserRole + 1;
  static constexpr int HitLineRole = Qt::UserRole + 2;
  static constexpr int HitTextRole = Qt::UserRole + 3;
  // The most lines one search lists.
  static constexpr size_t MaxHits = 1000;

public slots:
  void btnSearchClick();
  void btnOpenClick();

protected:
  void keyPressEvent(QKeyEvent* event) override; // Escape closes

private:
  std::string HistoryDir;
  QString FSearched;
};
