/* poll: asks about every address on the command line at once, on one thread:
 * one exchange each, all in flight together, each with its own deadline.
 * Usage: poll SOCKET IP... */
#define _POSIX_C_SOURCE 200809L
#include <chk/client.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SOCKET IP...\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  size_t n = (size_t)argc - 2, pending = 0;
  chk_exchange** xs = calloc(n, sizeof *xs);
  struct pollfd* fds = calloc(n, sizeof *fds);
  chk_request* req = chk_request_new();
  if (xs == NULL || fds == NULL || req == NULL) return 1;

  for (size_t i = 0; i < n; i++) {
    const char* ip = argv[i + 2];
    /* The request is copied when an exchange starts; one object serves all. */
    if ((xs[i] = chk_exchange_new()) == NULL || chk_request_set_ip(req, ip, strlen(ip)) < 0)
      return 1;
    if (chk_exchange_start(xs[i], path, strlen(path), req, 2000) == CHK_PENDING) pending++;
  }
  while (pending > 0) {
    int timeout = -1; /* the nearest deadline */
    for (size_t i = 0; i < n; i++) {
      fds[i].fd = chk_exchange_fd(xs[i]); /* -1 once ended: poll skips it */
      fds[i].events = (short)chk_exchange_events(xs[i]);
      int64_t ms = chk_exchange_timeout_ms(xs[i]);
      if (ms >= 0 && (timeout < 0 || ms < timeout)) timeout = (int)ms;
    }
    if (poll(fds, n, timeout) < 0 && errno != EINTR) return 1;
    for (size_t i = 0; i < n; i++) {
      /* Advance those that are ready and those whose deadline has come. */
      if (chk_exchange_outcome(xs[i]) == CHK_PENDING &&
          (fds[i].revents != 0 || chk_exchange_timeout_ms(xs[i]) == 0) &&
          chk_exchange_advance(xs[i]) != CHK_PENDING)
        pending--;
    }
  }

  for (size_t i = 0; i < n; i++) {
    int outcome = chk_exchange_outcome(xs[i]);
    chk_text t = outcome == CHK_ANSWERED
                     ? chk_action_name(chk_response_action(chk_exchange_response(xs[i])))
                 : outcome == CHK_FAILED ? chk_exchange_error(xs[i])
                                         : (chk_text){"no answer", 9};
    printf("%s: %.*s\n", argv[i + 2], (int)t.len, t.ptr);
    chk_exchange_free(xs[i]);
  }
  chk_request_free(req);
  free(fds);
  free(xs);
  return 0;
}
