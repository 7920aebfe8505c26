#pragma once
// Progress on the program's taskbar button (Windows' ITaskbarList3). Other
// desktops read it from the session bus, which the window side sends.

#include <cstdint>

namespace platform {

// window: the native handle of a top-level window (QWidget::winId()).
// percent 0-100 shows a bar, -1 takes it away. Silently nothing where the
// taskbar cannot show one (no Explorer, Wine without a taskbar, not Windows).
void SetTaskbarProgress(uintptr_t window, int percent);

} // namespace platform
