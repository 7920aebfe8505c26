#pragma once
// Speed and time left of running transfers, as people read them: a rate
// smoothed over the last few seconds (a single slow or fast moment does not
// make the estimate jump), and the same for a batch of transfers. No widgets:
// the transfers window, the chat windows and the taskbar read one of these,
// which the main window keeps and feeds from the engine's progress.

#include <QString>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct TTransfer;

class TTransferRates {
public:
  // How fast the smoothed rate follows a change: after this long, about two
  // thirds of a new speed shows. Long enough to even out the bursts of a
  // network, short enough to follow a real change within a few seconds.
  static constexpr int64_t SmoothingMs = 3000;
  // A rate is given only once a transfer has run this long: the first
  // moments (connection set-up, a disk's cache) say little.
  static constexpr int64_t SettleMs = 1000;

  // The transfer has done this many bytes at nowMs (monotonic). A transfer
  // that is not running is forgotten.
  void Sample(const TTransfer& transfer, int64_t nowMs);
  void Forget(const std::string& id);

  // Bytes per second, or 0 while there is no estimate yet.
  double Rate(const std::string& id) const;
  // Seconds until the transfer is done at its rate, or -1 without a rate.
  int64_t SecondsLeft(const TTransfer& transfer) const;

  // A batch of transfers taken together: every running one given.
  struct TTotal {
    int Running = 0;
    int64_t Size = 0;
    int64_t Done = 0;
    double Rate = 0;          // 0: no estimate yet
    int64_t SecondsLeft = -1; // -1: not known
  };
  TTotal Total(const std::vector<const TTransfer*>& transfers) const;

  // "3.2 MB/s".
  static QString FormatRate(double bytesPerSecond);
  // "5 s", "2 min 10 s", "1 h 5 min" (translatable, with plural forms).
  static QString FormatDuration(int64_t seconds);
  // "42%, 3.2 MB/s, 12 s left" for a running transfer; the percentage alone
  // while there is no estimate.
  QString ProgressText(const TTransfer& transfer) const;

private:
  struct TMeter {
    int64_t StartMs = 0;
    int64_t LastMs = 0;
    int64_t LastDone = 0;
    double Rate = 0; // smoothed bytes per second
  };
  std::unordered_map<std::string, TMeter> Meters;
};
