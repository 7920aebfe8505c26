/* The least a program can do for one LAN message: the baseline of
 * latency.py, in C. "recv PORT" accepts connections, reads one
 * length-prefixed frame from each and prints {"event": "message", "text": ...}
 * per frame; "send" reads lines "HOST PORT TEXT" and, for each, connects,
 * writes one frame and closes. Both start by printing {"event": "started"}.
 * TEXT is sent as it is inside a JSON string, so it must not hold a quote or
 * a backslash (latency.py sends "ping N"). */

#define _GNU_SOURCE

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bare_net.h"

static int read_exact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

static int receiver(int port) {
  const int srv = bare_listen(port, 16);
  if (srv < 0) return 1;
  printf("{\"event\": \"started\"}\n");
  fflush(stdout);
  static char body[1 << 20];
  for (;;) {
    const int conn = accept4(srv, NULL, NULL, SOCK_CLOEXEC);
    if (conn < 0) continue;
    unsigned char head[4];
    uint32_t len = 0;
    int ok = read_exact(conn, (char*)head, 4) == 0;
    if (ok) {
      len = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
      ok = len < sizeof body && read_exact(conn, body, len) == 0;
    }
    close(conn);
    if (!ok) continue;
    body[len] = '\0';
    /* The sender's own frame: {"type": "msg", "text": "..."}. */
    const char* text = strstr(body, "\"text\": \"");
    if (!text) continue;
    text += 9;
    const char* end = strchr(text, '"');
    if (!end) continue;
    printf("{\"event\": \"message\", \"text\": \"%.*s\"}\n", (int)(end - text), text);
    fflush(stdout);
  }
}

static int sender(void) {
  printf("{\"event\": \"started\"}\n");
  fflush(stdout);
  static char line[65536];
  static char frame[65536 + 64];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = '\0';
    char* host = strtok(line, " ");
    char* port = strtok(NULL, " ");
    char* text = strtok(NULL, "");
    if (!host || !port || !text) continue;
    const int len =
        snprintf(frame + 4, sizeof frame - 4, "{\"type\": \"msg\", \"text\": \"%s\"}", text);
    frame[0] = (char)(len >> 24);
    frame[1] = (char)(len >> 16);
    frame[2] = (char)(len >> 8);
    frame[3] = (char)len;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)atoi(port));
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) continue;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) {
      const ssize_t n = write(fd, frame, (size_t)len + 4);
      (void)n;
    }
    close(fd);
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "recv") == 0) return receiver(atoi(argv[2]));
  if (argc >= 2 && strcmp(argv[1], "send") == 0) return sender();
  fprintf(stderr, "usage: bare_peer recv PORT | bare_peer send\n");
  return 2;
}
