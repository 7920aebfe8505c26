#pragma once
// The firewall dialog: whether other computers can reach this one, which
// users this one can reach, and the commands that open Velmora's ports. The
// firewall state is read once per opening; reachability follows the engine.

#include "firewall/firewall.h"

#include <QDialog>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class TVLMessenger;

class TfrmFirewall : public QDialog {
  Q_OBJECT

public:
  // Reads the local firewall (QueryFirewall) with the wait cursor shown.
  explicit TfrmFirewall(TVLMessenger& messenger, QWidget* parent = nullptr);
  // With a firewall state read elsewhere (tests, or a caller that has one).
  TfrmFirewall(TVLMessenger& messenger, const TFirewallInfo& info, QWidget* parent = nullptr);

  const TFirewallInfo& Info() const { return FInfo; }
  // The lines of the others box for the engine's current peers.
  QString OthersText() const;
  void Refresh();

  // What "Open Ports Now" calls; AddFirewallRule unless a test replaces it.
  std::function<bool(const TFirewallInfo&, uint16_t, uint16_t, const std::function<void()>&,
                     std::string&)>
      AddRule = AddFirewallRule;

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

private:
  void build();

  TVLMessenger& Engine;
  TFirewallInfo FInfo;
};

// Creates the dialog for the engine, shows it modally and frees it.
void ShowFirewallDialog(TVLMessenger& messenger, QWidget* parent = nullptr);
