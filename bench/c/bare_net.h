/* For the bare baselines: a TCP listener on every address of the host's
 * namespace. Returns the socket, or -1 after saying why. */
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int bare_listen(int port, int backlog) {
  const int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  if (srv < 0 || bind(srv, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(srv, backlog) != 0) {
    perror("listen");
    if (srv >= 0) close(srv);
    return -1;
  }
  return srv;
}
