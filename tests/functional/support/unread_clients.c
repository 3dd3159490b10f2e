/* Clients that ask and do not read. Usage: unread_clients PORT COUNT REQUEST
 * Opens COUNT connections to 127.0.0.1:PORT, each with the smallest receive buffer and segment
 * size the system allows, so that only a few dozen KiB of a reply fit in the buffers of both
 * sides; sends REQUEST on each and prints "sent". Reads nothing until standard input closes,
 * then reads each connection to its end and prints one line for it: the bytes it received and
 * how it ended ("closed", "reset" or "failed"). */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_CLIENTS 64

static int connect_small(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  /* Both before the connect: they decide the window and the segment size the server sees. */
  const int smallest_buffer = 1;
  const int small_segment = 536;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest_buffer, sizeof smallest_buffer) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &small_segment, sizeof small_segment) != 0) {
    close(fd);
    return -1;
  }
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int send_whole(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: unread_clients PORT COUNT REQUEST\n");
    return 2;
  }
  const int port = atoi(argv[1]);
  const int count = atoi(argv[2]);
  if (count < 1 || count > MAX_CLIENTS) {
    fprintf(stderr, "unread_clients: COUNT must be 1 to %d\n", MAX_CLIENTS);
    return 2;
  }
  int fds[MAX_CLIENTS];
  for (int i = 0; i < count; ++i) {
    fds[i] = connect_small(port);
    if (fds[i] < 0 || send_whole(fds[i], argv[3], strlen(argv[3])) != 0) {
      perror("unread_clients");
      return 1;
    }
  }
  printf("sent\n");
  fflush(stdout);

  char buffer[4096];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  for (int i = 0; i < count; ++i) {
    size_t received = 0;
    const char* ended = "closed";
    for (;;) {
      const ssize_t n = recv(fds[i], buffer, sizeof buffer, 0);
      if (n > 0) {
        received += (size_t)n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ended = errno == ECONNRESET ? "reset" : "failed";
      break;
    }
    printf("%zu %s\n", received, ended);
    close(fds[i]);
  }
  fflush(stdout);
  return 0;
}
