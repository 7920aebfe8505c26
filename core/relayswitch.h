#pragma once
// Turning the Internet relay on and off: when the relay link may run, its
// start and stop, and the status text the windows show.

#include "common/link.h"

#include <functional>
#include <memory>
#include <string>

class TRelayLink;
class TVLSettings;

class TRelaySwitch {
public:
  // settings: its relay credentials are opened on the first start.
  TRelaySwitch(std::shared_ptr<TLinkHost> host, TVLSettings& settings);
  ~TRelaySwitch();
  TRelaySwitch(const TRelaySwitch&) = delete;
  TRelaySwitch& operator=(const TRelaySwitch&) = delete;

  // Both on the owner's thread. OnStopped runs when a running link has
  // stopped (its users go offline), OnStatus after every change of Status.
  std::function<void()> OnStopped;
  std::function<void()> OnStatus;

  // Starts the link unless it runs, the relay is off or no server is set;
  // presence is what the relay is told about us. A failure to start becomes
  // the status.
  void Start(std::string presence);
  // Waits for the link to send what is queued and say goodbye.
  void Stop();
  bool Active() const;
  const std::string& Status() const { return StatusText; }
  // A status the link's thread reported; dropped when the link has stopped
  // since.
  void TakeStatus(const std::string& text);

  TRelayLink& Link() { return *RelayLink; }
  const TRelayLink& Link() const { return *RelayLink; }

private:
  TVLSettings& Config;
  std::unique_ptr<TRelayLink> RelayLink;
  std::string StatusText;
};
