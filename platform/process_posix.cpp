// POSIX process runner: posix_spawnp with an argument vector, never a shell.
// posix_spawnp rather than fork/exec because the engine's threads may hold
// locks inside malloc at the moment of a fork; glibc reports a failed exec
// (missing program, no permission) as the return value.

#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace platform {

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, size_t(n));
}

std::string TempDir() {
  std::string dir = GetEnv("TMPDIR");
  if (dir.empty() || dir[0] != '/') dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

int64_t CurrentProcessId() {
  return int64_t(::getpid());
}

namespace {

std::runtime_error startError(const std::string& program, int err) {
  return std::runtime_error("Cannot start " + program + ": " + std::strerror(err));
}

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The child starts with an empty signal mask and default actions for the
// signals a caller commonly ignores or catches (an ignored SIGPIPE would
// otherwise be inherited through exec).
void resetSignals(posix_spawnattr_t& attr, short& flags) {
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

struct TSpawnSetup {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
};

} // namespace

struct TProcess::TState {
  pid_t Pid = -1;
  int OutFd = -1; // read end of the output pipe, -1 when not capturing or drained
  int InFd = -1;  // write end of the input pipe, -1 when there is nothing (more) to give
  bool Ended = false;
  int Code = -1;
  std::string Output;
  std::string Input;
  size_t InputPos = 0;

  // Writes what the pipe takes now. A program that closed its standard input
  // (or ended) makes the write fail with EPIPE: the SIGPIPE that comes with
  // it is blocked for this thread and taken back, so it cannot end us.
  void feed() {
    if (InFd < 0) return;
    sigset_t pipeSet, old, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool done = false;
    while (InputPos < Input.size()) {
      const ssize_t n = ::write(InFd, Input.data() + InputPos, Input.size() - InputPos);
      if (n > 0) {
        InputPos += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      done = true; // the program does not want the rest
      break;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (done || InputPos >= Input.size()) {
      ::close(InFd);
      InFd = -1;
      Input.clear();
    }
  }

  void drain() {
    char buf[16384];
    while (OutFd >= 0) {
      const ssize_t n = ::read(OutFd, buf, sizeof buf);
      if (n > 0) {
        Output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      ::close(OutFd); // end of output or a read error
      OutFd = -1;
    }
  }

  bool reap(int options) {
    if (Ended) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(Pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    Ended = true;
    if (r < 0)
      Code = -1; // reaped elsewhere; nothing more to learn
    else if (WIFEXITED(status))
      Code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
      Code = 128 + WTERMSIG(status);
    else
      Code = -1;
    return true;
  }
};

TProcess::TProcess() = default;

// The child leads a process group of its own (see startWith): ending the
// group also ends what the child started, which would otherwise keep running
// (and may hold our output pipe). The group lives as long as its unreaped
// leader, so its id cannot have been reused.
static void killGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

TProcess::~TProcess() {
  if (!State) return;
  if (!State->Ended) {
    killGroup(State->Pid);
    State->reap(0);
  }
  if (State->OutFd >= 0) ::close(State->OutFd);
  if (State->InFd >= 0) ::close(State->InFd);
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
  if (State) throw std::runtime_error("Process already started");
  auto st = std::make_unique<TState>();
  TSpawnSetup setup;
  int pipeFds[2] = {-1, -1};
  int inFds[2] = {-1, -1};
  if (input) {
    if (::pipe2(inFds, O_CLOEXEC) != 0) throw startError(program, errno);
    posix_spawn_file_actions_adddup2(&setup.Actions, inFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (output == poCapture || output == poCaptureStdout) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      const int err = errno;
      if (inFds[0] >= 0) {
        ::close(inFds[0]);
        ::close(inFds[1]);
      }
      throw startError(program, err);
    }
    posix_spawn_file_actions_adddup2(&setup.Actions, pipeFds[1], 1);
    if (output == poCapture)
      posix_spawn_file_actions_adddup2(&setup.Actions, pipeFds[1], 2);
    else
      posix_spawn_file_actions_addopen(&setup.Actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.Actions, 1, 2);
  }
  short flags = 0;
  resetSignals(setup.Attr, flags);
  // A process group of its own, led by the child: Kill ends its children too.
  posix_spawnattr_setpgroup(&setup.Attr, 0);
  flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.Attr, flags);

  auto argv = argvOf(program, args);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), &setup.Actions, &setup.Attr, argv.data(), environ);
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (inFds[0] >= 0) ::close(inFds[0]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    if (inFds[1] >= 0) ::close(inFds[1]);
    throw startError(program, rc);
  }
  if (inFds[1] >= 0) {
    ::fcntl(inFds[1], F_SETFL, ::fcntl(inFds[1], F_GETFL) | O_NONBLOCK);
    st->InFd = inFds[1];
    st->Input = *input;
    st->feed(); // usually all of it fits the pipe at once
  }
  if (pipeFds[0] >= 0) {
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    st->OutFd = pipeFds[0];
  }
  st->Pid = pid;
  State = std::move(st);
}

bool TProcess::Wait(int timeoutMs) {
  if (!State) return true;
  const int64_t end = MonotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    State->feed();
    State->drain();
    if (State->reap(WNOHANG)) {
      // What the program wrote before it ended is still in the pipe. A
      // grandchild holding the pipe open must not block us: drain() stops at
      // the first empty read.
      State->drain();
      return true;
    }
    int64_t left = timeoutMs < 0 ? 20 : end - MonotonicMs();
    if (left <= 0) return false;
    if (left > 20) left = 20;
    if (State->OutFd >= 0 || State->InFd >= 0) {
      pollfd p[2];
      nfds_t n = 0;
      if (State->OutFd >= 0) p[n++] = pollfd{State->OutFd, POLLIN, 0};
      if (State->InFd >= 0) p[n++] = pollfd{State->InFd, POLLOUT, 0};
      ::poll(p, n, int(left));
    } else {
      timespec ts{0, long(left) * 1000000L};
      ::nanosleep(&ts, nullptr);
    }
  }
}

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
  return State ? int64_t(State->Pid) : -1;
}

void TProcess::Kill() {
  if (State && !State->Ended) killGroup(State->Pid);
}

int64_t StartDetachedProcess(const std::string& program, const std::vector<std::string>& args) {
  TSpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.Actions, 1, 2);
  short flags = 0;
  resetSignals(setup.Attr, flags);
#ifdef POSIX_SPAWN_SETSID
  // Its own session: closing our terminal or our process group does not take
  // the new program with it.
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&setup.Attr, flags);
  auto argv = argvOf(program, args);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, program.c_str(), &setup.Actions, &setup.Attr, argv.data(), environ);
  if (rc != 0) throw startError(program, rc);
  // Nobody waits for it: once this program ends, init reaps it.
  return int64_t(pid);
}

} // namespace platform
