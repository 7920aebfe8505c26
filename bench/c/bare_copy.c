/* The bare file copies throughput.py compares with: one file over one TCP
 * connection, in C.
 *
 *   bare_copy recv PORT OUT               listens, prints "ready", takes one
 *                                         connection into OUT, prints "done"
 *   bare_copy send HOST PORT FILE MODE    opens FILE, prints "ready", waits
 *                                         for a line on stdin, then sends
 *
 * MODE "copy" reads the file into a 64 KiB buffer, filling it before each
 * send; "sendfile" hands the file to the kernel. The receiver fills each
 * 64 KiB buffer from the socket before writing it out. */

#define _GNU_SOURCE

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bare_net.h"

enum { Block = 64 * 1024 };

/* Reads until buf is full or the end; returns the bytes read, -1 on error. */
static ssize_t fill(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += (size_t)r;
  }
  return (ssize_t)got;
}

static int write_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, buf, n);
    if (w <= 0) return -1;
    buf += w;
    n -= (size_t)w;
  }
  return 0;
}

static void say(const char* what) {
  printf("%s\n", what);
  fflush(stdout);
}

static int receiver(int port, const char* out) {
  const int srv = bare_listen(port, 1);
  if (srv < 0) return 1;
  const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror(out);
    return 1;
  }
  say("ready");
  const int conn = accept4(srv, NULL, NULL, SOCK_CLOEXEC);
  static char buf[Block];
  for (;;) {
    const ssize_t n = fill(conn, buf, sizeof buf);
    if (n < 0 || (n > 0 && write_all(fd, buf, (size_t)n) != 0)) {
      perror("copy");
      return 1;
    }
    if (n < (ssize_t)sizeof buf) break;
  }
  if (close(fd) != 0) return 1;
  say("done");
  return 0;
}

static int sender(const char* host, int port, const char* path, const char* mode) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    perror(path);
    return 1;
  }
  say("ready");
  char line[16];
  if (!fgets(line, sizeof line, stdin)) return 1;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, host, &addr.sin_addr);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(s, (struct sockaddr*)&addr, sizeof addr) != 0) {
    perror("connect");
    return 1;
  }
  if (strcmp(mode, "sendfile") == 0) {
    off_t off = 0;
    while (off < st.st_size) {
      if (sendfile(s, fd, &off, (size_t)(st.st_size - off)) <= 0) {
        perror("sendfile");
        return 1;
      }
    }
  } else {
    static char buf[Block];
    for (;;) {
      const ssize_t n = fill(fd, buf, sizeof buf);
      if (n < 0 || (n > 0 && write_all(s, buf, (size_t)n) != 0)) {
        perror("send");
        return 1;
      }
      if (n < (ssize_t)sizeof buf) break;
    }
  }
  close(s);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "recv") == 0) return receiver(atoi(argv[2]), argv[3]);
  if (argc == 6 && strcmp(argv[1], "send") == 0)
    return sender(argv[2], atoi(argv[3]), argv[4], argv[5]);
  fprintf(stderr, "usage: bare_copy recv PORT OUT | bare_copy send HOST PORT FILE copy|sendfile\n");
  return 2;
}
