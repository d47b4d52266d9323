/* The whole C interface used from C99 (compiled with -std=c99 -Wpedantic
 * -Werror): capi_test.cc's WholeExchangeFromC runs it against a stub daemon
 * that answers every connection with one fixed, whole response. */
#include <chk/client.h>
#include <poll.h>
#include <string.h>

/* Drives the C interface through one long scenario and returns 0, or the source line of the first
   check that failed. The request is built first; then the same request and exchange objects serve
   a blocking run, a polled run, a cancel and a dial failure, so the later steps also show that an
   ended exchange can be started again. The order matters: the state checks before the first run
   expect CHK_ESTATE, and capi_test.cc compares the first request that the stub receives with the
   one built here. */
int chk_c_whole_exchange(const char* path, size_t path_len);

/* Jumps to out instead of returning, so that both objects are freed after a failed check too. It
   needs a variable named failed and a label named out in the function that uses it. */
#define CHECK(cond)      \
  do {                   \
    if (!(cond)) {       \
      failed = __LINE__; \
      goto out;          \
    }                    \
  } while (0)

static int same(chk_text t, const char* want, size_t want_len) {
  /* The length is compared before memcmp, which keeps the read inside both texts. An empty text
     must still have a non-NULL pointer to pass. */
  return t.ptr != NULL && t.len == want_len && memcmp(t.ptr, want, want_len) == 0;
}

/* sizeof counts NUL bytes inside the literal and drops the closing one: "splash\0" is compared as
   7 bytes. The second argument must be a string literal, since sizeof of a pointer would give the
   wrong length. */
#define SAME(t, lit) same((t), (lit), sizeof(lit) - 1)

/* The fixed response, field by field. */
static int whole_answer(const chk_response* r) {
  /* The status and action getters feed the name functions, so 7 must also read as "CAPTCHA".
     Header index 2 is one past the two entries and must give an empty text. */
  return r != NULL && SAME(chk_response_ip(r), "1.2.3.4\0\xff") && chk_response_status(r) == 0 &&
         chk_response_action(r) == 7 && SAME(chk_action_name(chk_response_action(r)), "CAPTCHA") &&
         SAME(chk_status_name(chk_response_status(r)), "OK") &&
         SAME(chk_response_splashscreen(r), "splash\0") &&
         chk_response_has_splashredirect(r) == 1 &&
         SAME(chk_response_splashredirect_location(r), "/loc") &&
         SAME(chk_response_splashredirect_cookie(r), "k=v") &&
         SAME(chk_response_real_ip(r), "10.0.0.1") && chk_response_header_count(r) == 2 &&
         SAME(chk_response_header_name(r, 0), "A") && SAME(chk_response_header_value(r, 0), "1") &&
         SAME(chk_response_header_name(r, 1), "B\0") &&
         SAME(chk_response_header_value(r, 1), "\xfe") &&
         SAME(chk_response_header_name(r, 2), "") && SAME(chk_response_captchapage(r), "page");
}

int chk_c_whole_exchange(const char* path, size_t path_len) {
  int failed = 0;
  int rc;
  chk_request* req = chk_request_new();
  chk_exchange* x = chk_exchange_new();
  struct pollfd p;

  CHECK(req != NULL && x != NULL);
  CHECK(SAME(chk_default_socket_path(), "/var/run/corvane/vantor-daemon.sock"));
  CHECK(chk_request_size(req) == 14);
  CHECK(chk_request_set_ip(req, "1.2.3.4", 7) == CHK_OK);
  CHECK(chk_request_set_ua(req, "ua\0x", 4) == CHK_OK);
  CHECK(chk_request_set_url(req, "/u", 2) == CHK_OK);
  CHECK(chk_request_set_uid(req, "id", 2) == CHK_OK);
  CHECK(chk_request_set_captcha(req, "cap", 3) == CHK_OK);
  CHECK(chk_request_set_host(req, "h", 1) == CHK_OK);
  CHECK(chk_request_set_locale(req, "\xe9", 1) == CHK_OK);
  CHECK(chk_request_add_header(req, "X", 1, "gone", 4) == CHK_OK);
  CHECK(chk_request_clear_headers(req) == CHK_OK);
  CHECK(chk_request_add_header(req, "Cookie", 6, "a=b", 3) == CHK_OK);
  CHECK(chk_request_add_header(req, "N\0", 2, NULL, 0) == CHK_OK);
  CHECK(chk_request_header_count(req) == 2);
  CHECK(chk_request_set_ip(NULL, "x", 1) == CHK_ENULL);
  /* The text holds one character, so the length has to be refused before it is used to read. */
  CHECK(chk_request_set_ua(req, "x", (size_t)CHK_MAX_REQUEST_SIZE + 1) == CHK_ERANGE);
  CHECK(CHK_ENOMEM < 0 && CHK_NO_ANSWER != CHK_ANSWERED);
  CHECK(chk_client_version() == CHK_CLIENT_VERSION);
  CHECK(SAME(chk_step_name(CHK_STEP_DIAL), "dial") && SAME(chk_kind_name(CHK_KIND_BUSY), "busy"));
  CHECK(chk_exchange_failure(x, NULL, NULL, NULL) == CHK_ESTATE);

  /* Blocking. */
  CHECK(chk_exchange_outcome(x) == CHK_ESTATE);
  CHECK(chk_exchange_run(x, path, path_len, req, (int64_t)CHK_MAX_TIMEOUT_MS + 1) == CHK_ERANGE);
  rc = chk_exchange_run(x, path, path_len, req, 5000);
  CHECK(rc == CHK_ANSWERED && chk_exchange_outcome(x) == CHK_ANSWERED);
  CHECK(whole_answer(chk_exchange_response(x)));
  CHECK(SAME(chk_exchange_error(x), ""));

  /* Non-blocking, on the same object. */
  rc = chk_exchange_start(x, path, path_len, req, 5000);
  while (rc == CHK_PENDING) {
    int64_t left = chk_exchange_timeout_ms(x);
    /* A negative value would mean that nothing is in flight, and poll would take it as a wait
       without end. */
    CHECK(left >= 0 && left <= 5000);
    p.fd = chk_exchange_fd(x);
    p.events = (short)chk_exchange_events(x);
    p.revents = 0;
    CHECK(p.fd > 2 && (p.events == CHK_WANT_READ || p.events == CHK_WANT_WRITE));
    (void)poll(&p, 1, (int)left);
    rc = chk_exchange_advance(x);
  }
  CHECK(rc == CHK_ANSWERED);
  CHECK(whole_answer(chk_exchange_response(x)));
  CHECK(chk_exchange_fd(x) == -1 && chk_exchange_events(x) == 0);

  /* Canceled. */
  CHECK(chk_exchange_start(x, path, path_len, req, 5000) == CHK_PENDING);
  CHECK(chk_exchange_cancel(x) == CHK_OK);
  CHECK(chk_exchange_cancel(x) == CHK_ESTATE);
  CHECK(chk_exchange_outcome(x) == CHK_FAILED);
  CHECK(SAME(chk_exchange_error(x), "exchange canceled"));
  {
    /* The -1 values show that the call wrote to its out-parameters, errnum included, which must
       become 0. */
    int step = -1, kind = -1, errnum = -1;
    CHECK(chk_exchange_failure(x, &step, &kind, &errnum) == CHK_OK);
    CHECK(step == CHK_STEP_CANCEL && kind == CHK_KIND_CANCELED && errnum == 0);
  }
  /* The answer of the earlier run is gone after the cancel, and the getters take the resulting
     NULL. */
  CHECK(chk_exchange_response(x) == NULL && chk_response_action(chk_exchange_response(x)) == 0);

  /* Failed at once. */
  CHECK(chk_exchange_run(x, "", 0, req, 100) == CHK_FAILED);
  CHECK(SAME(chk_exchange_error(x), "Can't dial '': dial unix : missing address"));
  {
    int kind = -1;
    CHECK(chk_exchange_failure(x, NULL, &kind, NULL) == CHK_OK && kind == CHK_KIND_INVALID_PATH);
  }
  CHECK(chk_exchange_advance(x) == CHK_ESTATE);
  CHECK(chk_request_reset(req) == CHK_OK && chk_request_size(req) == 14);

out:
  /* Also reached when one of the two allocations failed, so both free functions have to accept
     NULL. */
  chk_exchange_free(x);
  chk_request_free(req);
  return failed;
}
