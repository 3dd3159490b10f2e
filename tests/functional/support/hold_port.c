/* Holds 127.0.0.1:PORT with a bound socket that never listens, until standard input closes.
 * Without SO_REUSEADDR, so that no other socket may bind the port meanwhile. The bind is
 * retried while earlier connections on the port are still in TIME_WAIT. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const int port = argc > 1 ? atoi(argv[1]) : 8064;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("socket");
    return 1;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, (struct sockaddr*)&address, sizeof address) == 0) break;
    if (errno != EADDRINUSE || attempt >= 1300) {
      perror("bind");
      return 1;
    }
    struct timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  printf("bound\n");
  fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  close(fd);
  return 0;
}
