/*
 * Turns byte counts taken at points in time into a smoothed speed and a time left for each
 * transfer, and into texts for them. Sample keeps one meter per transfer id; Rate reads it, and
 * SecondsLeft, Total and ProgressText all go through Rate, so they share its settling time.
 * Without regular calls to Sample the figures stand still.
 */
#include "ui/utransferrate.h"

#include "core/transfertable.h"
#include "core/vlcore.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {

QString tr(const char* text, int n = -1) {
  return QCoreApplication::translate("TTransferRates", text, nullptr, n);
}

} // namespace

void TTransferRates::Sample(const TTransfer& t, int64_t nowMs) {
  if (t.State != tsActive || t.Checking > 0) {
    Forget(t.Id);
    return;
  }
  auto it = Meters.find(t.Id);
  if (it == Meters.end()) {
    // The first sample only sets the baseline: bytes already done by then never count as speed.
    Meters.emplace(t.Id, TMeter{nowMs, nowMs, t.Done, 0});
    return;
  }
  TMeter& m = it->second;
  const int64_t dt = nowMs - m.LastMs;
  // Samples closer than this are taken together with the next one: rates
  // over a few milliseconds are mostly noise.
  constexpr int64_t MinStepMs = 200;
  if (dt < MinStepMs) return;
  // A byte count that went back gives a speed of 0, not a negative one.
  const double instant = double(std::max<int64_t>(0, t.Done - m.LastDone)) * 1000.0 / double(dt);
  if (m.Rate <= 0 && m.LastMs == m.StartMs) {
    m.Rate = instant; // the first step sets the level
  } else {
    // The weight grows with the time passed, so uneven sampling smooths alike. After 1000 ms alpha
    // is about 0.28: a rate of 1000 meeting an instant 2000 becomes about 1283.
    const double alpha = 1.0 - std::exp(-double(dt) / double(SmoothingMs));
    m.Rate += alpha * (instant - m.Rate);
  }
  m.LastMs = nowMs;
  m.LastDone = t.Done;
}

void TTransferRates::Forget(const std::string& id) {
  Meters.erase(id);
}

double TTransferRates::Rate(const std::string& id) const {
  const auto it = Meters.find(id);
  // The span ends at the last step taken, not at the present time.
  if (it == Meters.end() || it->second.LastMs - it->second.StartMs < SettleMs) return 0;
  return it->second.Rate;
}

int64_t TTransferRates::SecondsLeft(const TTransfer& t) const {
  const double rate = Rate(t.Id);
  if (rate <= 0) return -1;
  return int64_t(std::ceil(double(std::max<int64_t>(0, t.Size - t.Done)) / rate));
}

TTransferRates::TTotal TTransferRates::Total(const std::vector<const TTransfer*>& transfers) const {
  TTotal total;
  bool allKnown = true;
  for (const TTransfer* t : transfers) {
    if (!t || t->State != tsActive) continue;
    ++total.Running;
    total.Size += t->Size;
    total.Done += t->Done;
    const double rate = Rate(t->Id);
    // One transfer without a rate withholds the time left of the whole batch, while the known
    // rates still add up.
    if (rate <= 0) allKnown = false;
    total.Rate += rate;
  }
  // The batch ends with its slowest part, but transfers side by side share
  // one link: the bytes left over the rate of all of them together.
  if (total.Running > 0 && allKnown && total.Rate > 0)
    total.SecondsLeft =
        int64_t(std::ceil(double(std::max<int64_t>(0, total.Size - total.Done)) / total.Rate));
  return total;
}

QString TTransferRates::FormatRate(double bytesPerSecond) {
  return tr("%1/s").arg(QString::fromStdString(FormatSize(int64_t(std::llround(bytesPerSecond)))));
}

QString TTransferRates::FormatDuration(int64_t s) {
  if (s < 60) return tr("%n s", int(std::max<int64_t>(s, 1)));
  if (s < 3600) {
    const int min = int(s / 60), sec = int(s % 60);
    // Seconds show only below ten minutes; from there they round: 130 s gives 2 min 10 s, 760 s
    // gives 13 min.
    return sec == 0 || min >= 10 ? tr("%n min", min + (min >= 10 && sec >= 30 ? 1 : 0))
                                 : tr("%n min", min) + QLatin1Char(' ') + tr("%n s", sec);
  }
  const int64_t h = s / 3600;
  const int min = int((s % 3600) / 60);
  return min == 0 || h >= 10 ? tr("%n h", int(h))
                             : tr("%n h", int(h)) + QLatin1Char(' ') + tr("%n min", min);
}

QString TTransferRates::ProgressText(const TTransfer& t) const {
  QString text = QString::fromStdString(t.StateText());
  if (t.State != tsActive || t.Checking > 0) return text;
  const double rate = Rate(t.Id);
  if (rate <= 0) return text;
  text += QStringLiteral(", ") + FormatRate(rate);
  const int64_t left = SecondsLeft(t);
  if (left >= 0) text += QStringLiteral(", ") + tr("%1 left").arg(FormatDuration(left));
  return text;
}
