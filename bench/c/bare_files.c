/* The bare file loops the history benchmark compares with: the system calls
 * a program makes at the least, in C, built into the same benchmark. */

#include "bench/c/bare_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/* Runs `cat path >/dev/null` (no shell) and waits for it; returns its exit
 * status, or -1 when it could not be started. */
int bare_run_cat(const char* path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {(char*)"cat", (char*)path, NULL};
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "cat", &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Reads the whole file in 128 KiB blocks into one buffer (what cat does);
 * returns the bytes read, or -1. */
long long bare_read_file(const char* path) {
  static char buf[128 * 1024];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long long total = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      close(fd);
      return -1;
    }
    if (n == 0) break;
    total += n;
  }
  close(fd);
  return total;
}

/* Appends data to the file times times, opening and closing it each time;
 * returns 0, or -1 on the first failure. */
int bare_append(const char* path, const char* data, size_t len, int times) {
  for (int i = 0; i < times; ++i) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const ssize_t n = write(fd, data, len);
    if (close(fd) != 0 || n != (ssize_t)len) return -1;
  }
  return 0;
}
