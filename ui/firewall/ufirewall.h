#pragma once
// The firewall dialog: whether other computers can reach this one, which
// users this one can reach, and the commands that open Velmora's ports. The
// firewall state is read once per opening, on a thread of its own (the tools
// may hang for seconds); reachability follows the engine.

#include "firewall/firewall.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class TPrompts;
class TVLMessenger;

class TfrmFirewall : public QDialog {
  Q_OBJECT

public:
  // Reads the local firewall (QueryFirewall) off the window's thread; the
  // dialog says "Checking..." until the answer is in.
  // prompts: the boxes after "Open Ports Now".
  TfrmFirewall(TVLMessenger& messenger, TPrompts& prompts, QWidget* parent = nullptr);
  // The same with another query, run on a thread of its own (tests).
  TfrmFirewall(TVLMessenger& messenger, TPrompts& prompts, std::function<TFirewallInfo()> query,
               QWidget* parent = nullptr);
  // With a firewall state read elsewhere (tests, or a caller that has one).
  TfrmFirewall(TVLMessenger& messenger, TPrompts& prompts, const TFirewallInfo& info,
               QWidget* parent = nullptr);
  ~TfrmFirewall() override;

  const TFirewallInfo& Info() const { return FInfo; }
  // False while the firewall query runs.
  bool Checked() const { return FChecked; }
  // The lines of the others box for the engine's current peers.
  QString OthersText() const;
  void Refresh();

  // What "Open Ports Now" calls; AddFirewallRule unless a test replaces it.
  std::function<bool(const TFirewallInfo&, uint16_t, uint16_t, const std::function<void()>&,
                     std::string&)>
      AddRule = AddFirewallRule;
  // Whether the computer is on a network at all; platform::HasNetworkAddress
  // unless a test replaces it. Without one no rule is offered.
  std::function<bool()> NetworkUp;

  // Controls, named as their object names.
  QLabel* lblThisComputer = nullptr;
  QLabel* lblFirewall = nullptr;
  QLabel* lblIncoming = nullptr;
  QLabel* lblOtherComputers = nullptr;
  QPlainTextEdit* mmOthers = nullptr;
  QLabel* lblCommands = nullptr;
  QPlainTextEdit* mmCommands = nullptr;
  QLabel* lblNote = nullptr;
  QLabel* lblPorts = nullptr;
  QPushButton* btnOpenPorts = nullptr;
  QPushButton* btnCopyCommands = nullptr;
  QPushButton* btnCheckAgain = nullptr;
  QPushButton* btnClose = nullptr;
  QTimer* tmrRefresh = nullptr;

public slots:
  void btnOpenPortsClick();
  void btnCopyCommandsClick();
  void btnCheckAgainClick();
  void tmrRefreshTimer();

signals:
  // The firewall query has answered and the dialog shows it.
  void InfoArrived();

private:
  void build();
  void startQuery(std::function<TFirewallInfo()> query);
  // The parts that depend on the firewall state.
  void showInfo();

  TVLMessenger& Engine;
  TPrompts& Prompts;
  TFirewallInfo FInfo;
  bool FChecked = true;
  bool FNetworkUp = true; // what the dialog shows
  // Between the query's thread and the dialog while the dialog exists.
  struct TQueryLink {
    std::mutex Mutex;
    TfrmFirewall* Dialog = nullptr;
  };
  std::shared_ptr<TQueryLink> Link;
};

// Creates the dialog for the engine, shows it modally and frees it.
void ShowFirewallDialog(TVLMessenger& messenger, TPrompts& prompts, QWidget* parent = nullptr);
