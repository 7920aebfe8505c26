// velmora: the desktop program.

#include "ui/desktop.h"

int main(int argc, char** argv) {
  return RunDesktop(argc, argv);
}
