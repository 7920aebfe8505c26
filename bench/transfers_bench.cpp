// The transfers window under load: 500 listed transfers, 10 of them running,
// each reporting progress five times a second (one event per stream every
// ProgressIntervalMs). The main window drains the engine every 50 ms; the
// worst poll is the one in which all ten streams report at once. This times
// that poll: the engine's ProcessEvents with OnTransferChanged -> UpdateRow,
// then the repaint that follows, and checks that no update rebuilt the list.
//
// No network: the engine is never started; the offers are fed to it as the
// relay would hand them over and the progress is posted to its queue.
//
//   QT_QPA_PLATFORM=offscreen build/bench/bench_transfers [polls]

#include "common/protocol.h"
#include "core/vlcore.h"
#include "storage/vlsettings.h"
#include "ui/uprompts.h"
#include "ui/utransfers.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QTemporaryDir>
#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct TStats {
  std::vector<double> Samples;
  void Add(double v) { Samples.push_back(v); }
  double Pct(double p) {
    std::sort(Samples.begin(), Samples.end());
    const size_t i = std::min(Samples.size() - 1, size_t(p * double(Samples.size() - 1) + 0.5));
    return Samples[i];
  }
  double Max() { return *std::max_element(Samples.begin(), Samples.end()); }
};

} // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  constexpr int Listed = 500, Active = 10;
  const int polls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;

  QTemporaryDir tmp;
  TVLSettings settings((tmp.path() + "/velmora.ini").toStdString());
  settings.Id = "11111111-2222-3333-4444-555555555555";
  settings.Name = "bench";
  TVLMessenger engine(settings);

  const std::string peer = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::vector<std::string> ids;
  for (int i = 0; i < Listed; ++i) {
    ids.push_back(NewId());
    engine.HandleMessage(proto::BuildFileOffer(proto::TSender{peer, "Bob"}, ids.back(),
                                               "file" + std::to_string(i) + ".bin",
                                               int64_t(1) << 30),
                         "", true);
  }

  QWidget owner;
  TQtPrompts prompts; // nothing here asks the user
  const auto t0 = Clock::now();
  auto* form = new TTransfersForm(&owner, engine, prompts);
  const double buildMs = ms(Clock::now() - t0);
  engine.OnTransferChanged = [form](TTransfer& t) { form->UpdateRow(t); };
  form->show();
  app.processEvents();

  // The running ten are spread over the list; one of them is selected.
  std::vector<std::string> running;
  for (int i = 0; i < Active; ++i)
    running.push_back(ids[size_t(i * (Listed / Active) + 7)]);
  form->SelectTransfer(*engine.FindTransfer(running[3]));

  QTreeWidget* lv = form->lvTransfers;
  std::vector<QTreeWidgetItem*> before;
  for (int i = 0; i < lv->topLevelItemCount(); ++i)
    before.push_back(lv->topLevelItem(i));
  int rebuilds = 0;
  QObject::connect(lv->model(), &QAbstractItemModel::rowsRemoved, [&] { ++rebuilds; });
  QObject::connect(lv->model(), &QAbstractItemModel::modelReset, [&] { ++rebuilds; });
  QObject::connect(lv->model(), &QAbstractItemModel::rowsInserted, [&] { ++rebuilds; });

  TStats handler, withPaint, fullPaint;
  int64_t done = 0;
  const int64_t step = (int64_t(1) << 30) / (polls + 1);
  for (int p = 0; p < polls; ++p) {
    done += step;
    for (const std::string& id : running) {
      TVLEvent e;
      e.Kind = ekProgress;
      e.TransferId = id;
      e.Bytes = done;
      engine.PostEvent(std::move(e));
    }
    const auto a = Clock::now();
    engine.ProcessEvents();
    const auto b = Clock::now();
    app.processEvents(); // paints what the updates marked dirty
    const auto c = Clock::now();
    form->repaint(); // the whole window, as after it was uncovered
    const auto d = Clock::now();
    handler.Add(ms(b - a));
    withPaint.Add(ms(c - a));
    fullPaint.Add(ms(d - c));
  }

  bool same = lv->topLevelItemCount() == Listed;
  for (int i = 0; same && i < Listed; ++i)
    same = lv->topLevelItem(i) == before[size_t(i)];

  const int rebuildsDuringUpdates = rebuilds;
  // For comparison: what one rebuild of the whole list costs.
  TStats refresh;
  for (int i = 0; i < 20; ++i) {
    const auto a = Clock::now();
    form->RefreshAll();
    refresh.Add(ms(Clock::now() - a));
  }

  const TTransfer* probe = engine.FindTransfer(running[0]);
  std::printf("listed %d, running %d, polls %d (%d progress updates)\n", Listed, Active, polls,
              polls * Active);
  std::printf("window built with %d rows: %.2f ms\n", Listed, buildMs);
  std::printf("poll with %d updates, handler only:   median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              Active, handler.Pct(0.5), handler.Pct(0.99), handler.Max());
  std::printf("poll with %d updates, plus its paint: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
              Active, withPaint.Pct(0.5), withPaint.Pct(0.99), withPaint.Max());
  std::printf("a repaint of the whole window, for comparison: median %.3f ms, max %.3f ms\n",
              fullPaint.Pct(0.5), fullPaint.Max());
  std::printf("one UpdateRow, mean: %.1f us\n", handler.Pct(0.5) * 1000.0 / Active);
  std::printf("rows added/removed/reset during updates: %d; all %d row items unchanged: %s\n",
              rebuildsDuringUpdates, Listed, same ? "yes" : "no");
  std::printf("status of a running row at the end: %s\n",
              probe ? form->FindRow(probe)->text(4).toUtf8().constData() : "?");
  std::printf("RefreshAll (a full rebuild) for comparison: median %.2f ms, max %.2f ms\n",
              refresh.Pct(0.5), refresh.Max());
  const bool ok = rebuildsDuringUpdates == 0 && same && withPaint.Max() < 16.0;
  std::printf("%s\n", ok ? "OK: longest poll under 16 ms, no rebuild" : "NOT OK");
  return ok ? 0 : 1;
}
