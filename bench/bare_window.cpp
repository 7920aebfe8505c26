// The baseline of the desktop benchmark: the smallest Qt 6 Widgets main
// window that looks like ours (a menu, a list with columns, a status bar),
// built the same way. It reports on standard error when it is on screen,
// like velmora-probe with VELMORA_BENCH_REPORT set, and quits after argv[1]
// seconds (default: runs until ended).

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle("Bare");
  window.menuBar()->addMenu("&File")->addAction("&Quit", &app, &QApplication::quit);
  auto* list = new QTreeWidget(&window);
  list->setHeaderLabels({"Name", "Computer", "Address", "Status"});
  window.setCentralWidget(list);
  window.statusBar()->showMessage("Ready");
  window.resize(420, 520);
  window.show();
  QTimer::singleShot(0, &app, [] {
    std::fprintf(stderr, "velmora: shown\n");
    std::fflush(stderr);
  });
  if (argc > 1) QTimer::singleShot(std::atoi(argv[1]) * 1000, &app, &QApplication::quit);
  return app.exec();
}
