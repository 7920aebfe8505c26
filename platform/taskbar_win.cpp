// Taskbar button progress through the shell's ITaskbarList3.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/taskbar.h"

#include <objbase.h>
#include <shobjidl.h>

namespace platform {

void SetTaskbarProgress(uintptr_t window, int percent) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (!hwnd) return;
  // The window thread has COM for the toolkit's own dialogs already; a
  // second initialisation only counts up.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ITaskbarList3* bar = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_ITaskbarList3, reinterpret_cast<void**>(&bar))) &&
      bar) {
    if (SUCCEEDED(bar->HrInit())) {
      if (percent < 0) {
        bar->SetProgressState(hwnd, TBPF_NOPROGRESS);
      } else {
        bar->SetProgressState(hwnd, TBPF_NORMAL);
        bar->SetProgressValue(hwnd, ULONGLONG(percent > 100 ? 100 : percent), 100);
      }
    }
    bar->Release();
  }
  if (SUCCEEDED(init)) CoUninitialize();
}

} // namespace platform

#endif
