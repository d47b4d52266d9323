/* epoll: asks about every address on the command line on one epoll loop, at
 * most 32 exchanges in flight at a time, each with its own deadline, and prints
 * each answer as its exchange ends.
 * Usage: epoll SOCKET IP[=MS]...   (MS: that exchange's timeout, default 2000)
 *
 * The descriptor is kept registered, as nginx keeps a connection's: added once,
 * for both directions, edge-triggered. The library closes it inside the call
 * that ends the exchange, and since it never duplicates it, the close takes it
 * out of the epoll set: on a final outcome the loop forgets the descriptor, with
 * no EPOLL_CTL_DEL (its number may belong to the next exchange already). */
#define _POSIX_C_SOURCE 200809L
#include <chk/client.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

enum { kMaxInFlight = 32, kDefaultTimeoutMs = 2000 };

struct item {
  const char* arg; /* IP[=MS] */
  size_t ip_len;
  chk_exchange* x; /* NULL once reported */
};

/* Prints how the exchange ended and frees it; the descriptor is gone already. */
static void report(struct item* it) {
  int outcome = chk_exchange_outcome(it->x);
  chk_text t = outcome == CHK_ANSWERED
                   ? chk_action_name(chk_response_action(chk_exchange_response(it->x)))
               : outcome == CHK_FAILED ? chk_exchange_error(it->x)
                                       : (chk_text){"no answer", 9};
  printf("%.*s: %.*s\n", (int)it->ip_len, it->arg, (int)t.len, t.ptr);
  chk_exchange_free(it->x);
  it->x = NULL;
}

/* Starts the exchange of `it`; 1 when it is in flight (registered), 0 when it
 * ended at once (reported), -1 on an error of the loop. */
static int start(int ep, struct item* it, const char* path, chk_request* req) {
  const char* eq = strchr(it->arg, '=');
  it->ip_len = eq != NULL ? (size_t)(eq - it->arg) : strlen(it->arg);
  int64_t ms = eq != NULL ? strtoll(eq + 1, NULL, 10) : kDefaultTimeoutMs;
  if ((it->x = chk_exchange_new()) == NULL || chk_request_set_ip(req, it->arg, it->ip_len) < 0)
    return -1;
  int rc = chk_exchange_start(it->x, path, strlen(path), req, ms);
  if (rc < 0) return -1;
  if (rc != CHK_PENDING) {
    report(it);
    return 0;
  }
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET, .data.ptr = it};
  /* A number that an ended exchange had is free here: its close removed it. */
  if (epoll_ctl(ep, EPOLL_CTL_ADD, chk_exchange_fd(it->x), &ev) != 0) {
    perror("epoll_ctl");
    return -1;
  }
  return 1;
}

/* Advances an exchange in flight; 1 when that call ended it (reported). */
static int advance(struct item* it) {
  if (chk_exchange_advance(it->x) == CHK_PENDING) return 0;
  report(it); /* forgotten: no epoll_ctl, no close */
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s SOCKET IP[=MS]...\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  size_t n = (size_t)argc - 2, next = 0, in_flight = 0;
  struct item* items = calloc(n, sizeof *items);
  chk_request* req = chk_request_new(); /* copied at each start: one serves all */
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (items == NULL || req == NULL || ep < 0) return 1;
  for (size_t i = 0; i < n; i++) items[i].arg = argv[i + 2];

  while (next < n || in_flight > 0) {
    while (next < n && in_flight < kMaxInFlight) {
      int rc = start(ep, &items[next++], path, req);
      if (rc < 0) return 1;
      in_flight += (size_t)rc;
    }
    if (in_flight == 0) continue;

    /* The nearest deadline. A loop with thousands in flight keeps them in a
     * heap or a timer wheel; this one looks through its few. */
    int timeout = -1;
    for (size_t i = 0; i < next; i++) {
      if (items[i].x == NULL) continue;
      int64_t ms = chk_exchange_timeout_ms(items[i].x);
      if (timeout < 0 || ms < timeout) timeout = (int)ms;
    }
    struct epoll_event evs[kMaxInFlight];
    int k = epoll_wait(ep, evs, kMaxInFlight, timeout);
    if (k < 0 && errno != EINTR) return 1;
    for (int j = 0; j < k; j++) {
      struct item* it = evs[j].data.ptr;
      /* An event that came with others for an exchange ended meanwhile is stale. */
      if (it->x != NULL) in_flight -= (size_t)advance(it);
    }
    /* Those whose deadline has come: Advance fails them with "i/o timeout"
     * unless the socket has become ready. */
    for (size_t i = 0; i < next; i++) {
      if (items[i].x != NULL && chk_exchange_timeout_ms(items[i].x) == 0)
        in_flight -= (size_t)advance(&items[i]);
    }
  }

  close(ep);
  chk_request_free(req);
  free(items);
  return 0;
}
