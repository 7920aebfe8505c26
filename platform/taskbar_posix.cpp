// Free desktops take taskbar progress from the session bus (the window side
// sends the launcher entry's signal): nothing to do here.

#include "platform/taskbar.h"

namespace platform {

void SetTaskbarProgress(uintptr_t window, int percent) {
  (void)window;
  (void)percent;
}

} // namespace platform
