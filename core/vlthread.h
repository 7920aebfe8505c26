#pragma once
// The engine's own worker: the discovery receiver. Internal to core/. The
// thread base and the pools are in common/thread.h; the LAN link's threads
// in core/lanlink.cpp, the relay's in relay/relaylink.cpp.

#include "common/thread.h"
#include "core/vlcore.h"

#include <memory>
#include <string>

// Discovery receiver: owns the bound UDP socket and closes it when it ends.
class TUdpThread : public TWorkerOf<TVLShared> {
public:
  TUdpThread(std::shared_ptr<TVLShared> shared, TSocket socket, std::string ownId);
  ~TUdpThread() override;

protected:
  void Execute() override;

private:
  TSocket Socket;
  std::string OwnId;
};
