// Windows process runner: CreateProcessW with a command line quoted so that
// the C runtime's (and CommandLineToArgvW's) parser returns each argument
// exactly; never cmd.exe. Processes get no console window.

#ifdef _WIN32

#include "platform/win32.h"

#include "platform/platform.h"
#include "platform/win_text.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <vector>

namespace platform {

using win::appendQuoted;
using win::narrow;
using win::systemMessage;
using win::widen;

namespace win {

// One argument quoted by the rules of CommandLineToArgvW: backslashes are
// literal unless they precede a quote, so those before a quote (and before
// the closing quote) are doubled.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // Without a blank or a quote in it an argument goes in as it stands, backslashes included, since
  // those count as literal when no quote follows. An empty argument must take the quoted path and
  // become "", or the program would receive one argument fewer.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  // Length of the run of backslashes just seen. They are held back because how many to write
  // depends on what follows the run.
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1: one becomes three, which the parser reads as one
    // literal backslash and an escaped quote. Before any other character the run is written
    // unchanged.
    if (c == L'"')
      cmd.append(backslashes * 2 + 1, L'\\');
    else
      cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

} // namespace win

namespace {

std::runtime_error startError(const std::string& program, DWORD err) {
  return std::runtime_error("Cannot start " + program + ": " + systemMessage(err));
}

// The program name goes first, as the caller gave it, because the child takes the first item as
// its own name. The file that really runs is passed to CreateProcessW separately, from
// resolveProgram.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, widen(program));
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  return cmd;
}

// The handle is inheritable, as a child's standard handle must be, and the caller closes it.
// Failure gives INVALID_HANDLE_VALUE rather than null, which is why the callers test for both.
HANDLE openNul(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

// The file to run. A bare name ("curl", "cmd") is looked up in the folders
// of PATH only: CreateProcessW would look in the current folder first, where
// anybody who can put a file there could plant a program of that name.
std::wstring resolveProgram(const std::string& program) {
  const std::wstring name = widen(program);
  // A name with a separator or a drive colon already says where the file is, so it is not searched
  // for.
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  std::wstring path(32767, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), DWORD(path.size()));
  path.resize(n < path.size() ? n : 0);
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    // The .exe is added only when the name has no extension: "curl" is looked up as curl.exe.
    const DWORD got = ::SearchPathW(path.empty() ? L"" : path.c_str(), name.c_str(), L".exe",
                                    DWORD(found.size()), found.data(), nullptr);
    if (got == 0) throw startError(program, ERROR_FILE_NOT_FOUND);
    // On success the result is the length without the final null, so it is below the buffer size.
    // Otherwise it is the size needed, and the loop tries again with a buffer that large.
    if (got < found.size()) {
      found.resize(got);
      return found;
    }
    found.resize(got + 1);
  }
}

// Attributes that hand the child exactly the given handles (duplicates and
// empty ones left out): with plain inheritance a program started at the same
// moment on another thread would also receive this one's pipe ends and keep
// them open.
class THandleList {
public:
  THandleList(std::initializer_list<HANDLE> handles) {
    for (HANDLE h : handles)
      if (h && h != INVALID_HANDLE_VALUE && std::find(List.begin(), List.end(), h) == List.end())
        List.push_back(h);
    // The first call is expected to fail: it only reports how many bytes the attribute list needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    Buffer.resize(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Buffer.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return;
    Initialised = true;
    // The attribute list keeps a pointer to List's data and does not copy the handles, so List
    // must stay unchanged and alive until CreateProcessW has returned. This is also why the class
    // cannot be copied.
    if (!List.empty() &&
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, List.data(),
                                     List.size() * sizeof(HANDLE), nullptr, nullptr))
      return;
    Ok = true;
  }
  ~THandleList() {
    if (Initialised)
      ::DeleteProcThreadAttributeList(
          reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Buffer.data()));
  }
  THandleList(const THandleList&) = delete;
  THandleList& operator=(const THandleList&) = delete;

  // True only when the whole setup succeeded; startWith does not start the program otherwise.
  bool Ok = false;
  LPPROC_THREAD_ATTRIBUTE_LIST Attributes() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Buffer.data());
  }

private:
  std::vector<HANDLE> List;
  std::vector<unsigned char> Buffer;
  bool Initialised = false;
};

} // namespace

// A result as long as the buffer means the path was cut off, so the buffer doubles (260, 520, 1040
// and so on) until the path fits with room to spare. Empty when the system call fails.
std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n ? narrow(std::wstring(buf, n)) : std::string("C:\\Windows\\Temp");
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/'))
    dir.pop_back();
  return dir;
}

int64_t CurrentProcessId() {
  return int64_t(::GetCurrentProcessId());
}

struct TProcess::TState {
  HANDLE Process = nullptr;
  // Read end of the output pipe; null when not capturing, or once the end of the output was
  // reached.
  HANDLE OutRead = nullptr;
  DWORD Id = 0;
  // Set by Wait alone, together with Code.
  bool Ended = false;
  int Code = -1;
  std::string Output;

  // Takes what is in the pipe now and returns without blocking: ReadFile would wait on an empty
  // pipe, so PeekNamedPipe first tells how much there is, and no more than that is asked for.
  void drain() {
    while (OutRead) {
      DWORD avail = 0;
      if (!::PeekNamedPipe(OutRead, nullptr, 0, nullptr, &avail, nullptr)) {
        ::CloseHandle(OutRead); // broken pipe: every writer is gone
        OutRead = nullptr;
        return;
      }
      if (avail == 0) return;
      char buf[16384];
      DWORD got = 0;
      if (!::ReadFile(OutRead, buf, avail < sizeof buf ? avail : DWORD(sizeof buf), &got,
                      nullptr) ||
          got == 0) {
        ::CloseHandle(OutRead);
        OutRead = nullptr;
        return;
      }
      Output.append(buf, got);
    }
  }
};

TProcess::TProcess() = default;

// A program not yet seen to end is terminated and waited for, so it is gone when the destructor
// returns. If it had already ended by itself, the wait returns at once.
TProcess::~TProcess() {
  if (!State) return;
  if (!State->Ended && State->Process) {
    ::TerminateProcess(State->Process, 1);
    ::WaitForSingleObject(State->Process, INFINITE);
  }
  if (State->Process) ::CloseHandle(State->Process);
  if (State->OutRead) ::CloseHandle(State->OutRead);
}

void TProcess::Start(const std::string& program, const std::vector<std::string>& args,
                     TOutput output) {
  startWith(program, args, output, nullptr);
}

void TProcess::Start(const std::string& program, const std::vector<std::string>& args,
                     TOutput output, const std::string& input) {
  startWith(program, args, output, &input);
}

void TProcess::startWith(const std::string& program, const std::vector<std::string>& args,
                         TOutput output, const std::string* input) {
  // One object runs one program: a second Start throws even after the first program has ended.
  if (State) throw std::runtime_error("Process already started");
  auto st = std::make_unique<TState>();
  // Looked up before any handle is opened, so a program that is not found throws with nothing to
  // close.
  const std::wstring file = resolveProgram(program);
  STARTUPINFOEXW six{};
  STARTUPINFOW& si = six.StartupInfo;
  // The size of the extended structure, not of the plain one inside it:
  // EXTENDED_STARTUPINFO_PRESENT below requires it.
  si.cb = sizeof six;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  HANDLE outWrite = nullptr;
  HANDLE errWrite = nullptr; // only for poCaptureStdout: the null device
  if (output == poCapture || output == poCaptureStdout) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (!::CreatePipe(&st->OutRead, &outWrite, &sa, 0)) throw startError(program, ::GetLastError());
    // Only the write end is inherited.
    ::SetHandleInformation(st->OutRead, HANDLE_FLAG_INHERIT, 0);
  } else {
    outWrite = openNul(true);
  }
  if (output == poCaptureStdout) errWrite = openNul(true);
  // Input goes through a pipe made large enough for all of it, so that the
  // one write after the start never waits for the program to read.
  HANDLE in = nullptr, inWrite = nullptr;
  if (input) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    const DWORD size = DWORD(input->size() < 4096 ? 4096 : input->size() + 4096);
    if (!::CreatePipe(&in, &inWrite, &sa, size)) {
      const DWORD err = ::GetLastError();
      if (st->OutRead) ::CloseHandle(st->OutRead);
      if (outWrite && outWrite != INVALID_HANDLE_VALUE) ::CloseHandle(outWrite);
      if (errWrite && errWrite != INVALID_HANDLE_VALUE) ::CloseHandle(errWrite);
      throw startError(program, err);
    }
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  } else {
    in = openNul(false);
  }
  si.hStdInput = in;
  si.hStdOutput = outWrite;
  // With poCapture both streams share one pipe, so errors land in Output among the normal text.
  // Without capturing both go to the null device.
  si.hStdError = errWrite ? errWrite : outWrite;

  std::wstring cmd = commandLine(program, args);
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  // The error reported when the handle list could not be set up and CreateProcessW was never
  // called.
  DWORD err = ERROR_NOT_ENOUGH_MEMORY;
  {
    THandleList handles{si.hStdInput, si.hStdOutput, si.hStdError};
    if (handles.Ok) {
      six.lpAttributeList = handles.Attributes();
      // CreateProcessW may write into the command line, so it gets the string's own buffer. The
      // error is read straight after, before the closing calls below can replace it.
      ok = ::CreateProcessW(file.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                EXTENDED_STARTUPINFO_PRESENT,
                            nullptr, nullptr, &si, &pi);
      err = ::GetLastError();
    }
  }
  // Our copies of the child's ends must go: while we held the write end, the pipe would never
  // break and drain would never see the end of the output.
  if (outWrite && outWrite != INVALID_HANDLE_VALUE) ::CloseHandle(outWrite);
  if (in && in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  if (errWrite && errWrite != INVALID_HANDLE_VALUE) ::CloseHandle(errWrite);
  // TState does not close its handles itself, and the destructor of TProcess only sees a State
  // that was stored, so a failed start closes them here.
  if (!ok) {
    if (st->OutRead) ::CloseHandle(st->OutRead);
    st->OutRead = nullptr;
    if (inWrite) ::CloseHandle(inWrite);
    throw startError(program, err);
  }
  if (inWrite) {
    // A program that ends without reading is no error: the rest is dropped.
    DWORD put = 0;
    // Closing the write end afterwards is what gives the program its end of input; without it, one
    // that reads to the end would wait forever.
    size_t pos = 0;
    while (pos < input->size() &&
           ::WriteFile(inWrite, input->data() + pos, DWORD(input->size() - pos), &put, nullptr) &&
           put > 0)
      pos += put;
    ::CloseHandle(inWrite);
  }
  ::CloseHandle(pi.hThread);
  st->Process = pi.hProcess;
  st->Id = pi.dwProcessId;
  // Stored last, so a start that throws leaves the object unstarted and Start may be called again.
  State = std::move(st);
}

// Waits in slices of at most 20 ms and empties the pipe between them, because a program that fills
// the pipe stops until someone reads. A timeout of 50 sleeps about 20, 20 and 10 ms, then returns
// false; 0 checks once; a negative one waits until the program ends.
bool TProcess::Wait(int timeoutMs) {
  if (!State) return true;
  const int64_t end = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    State->drain();
    if (State->Ended || ::WaitForSingleObject(State->Process, 0) == WAIT_OBJECT_0) {
      if (!State->Ended) {
        DWORD code = 0;
        // The unsigned code is kept as an int, so a crash with 0xC0000005 shows as -1073741819.
        State->Code = ::GetExitCodeProcess(State->Process, &code) ? int(code) : -1;
        State->Ended = true;
      }
      // Fetches what was written between the last drain and the end of the program.
      State->drain();
      return true;
    }
    int64_t left = timeoutMs < 0 ? 20 : end - MonotonicMs();
    if (left <= 0) return false;
    if (left > 20) left = 20;
    ::WaitForSingleObject(State->Process, DWORD(left));
  }
}

// Answers from what Wait last saw: a program that has ended or was killed still counts as running
// until Wait is called.
bool TProcess::Running() const {
  return State && !State->Ended;
}

int TProcess::ExitCode() const {
  return State ? State->Code : -1;
}

const std::string& TProcess::Output() const {
  static const std::string none;
  return State ? State->Output : none;
}

int64_t TProcess::Pid() const {
  return State ? int64_t(State->Id) : -1;
}

// Only asks for the end, with exit code 1. Wait must follow to record the code and collect the
// remaining output.
void TProcess::Kill() {
  if (State && !State->Ended && State->Process) ::TerminateProcess(State->Process, 1);
}

int64_t StartDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  const std::wstring file = resolveProgram(program);
  std::wstring cmd = commandLine(program, args);
  PROCESS_INFORMATION pi{};
  // No handles are inherited, so the new program cannot hold our pipes or files open. Its own
  // process group keeps a Ctrl+C meant for ours from reaching it.
  if (!::CreateProcessW(file.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &si, &pi))
    throw startError(program, ::GetLastError());
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  // With both handles closed, nothing here keeps the id reserved: Windows may give it to another
  // process once this one has ended.
  return int64_t(pi.dwProcessId);
}

} // namespace platform

#endif // _WIN32
