// A stand-in for netsh.exe in the installer test's Wine prefix (Wine's own
// netsh knows no firewall): appends its command line, as one UTF-8 line, to
// the file named by VL_FAKE_NETSH_LOG and answers as netsh does when the
// command is carried out.
#include <cstdio>
#include <windows.h>

int wmain() {
  const wchar_t* line = GetCommandLineW();
  wchar_t path[MAX_PATH];
  if (!GetEnvironmentVariableW(L"VL_FAKE_NETSH_LOG", path, MAX_PATH)) return 3;
  char utf8[8192];
  const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (n <= 0) return 4;
  std::FILE* f = _wfopen(path, L"ab");
  if (!f) return 5;
  std::fprintf(f, "%s\n", utf8);
  std::fclose(f);
  std::puts("Ok.");
  return 0;
}
