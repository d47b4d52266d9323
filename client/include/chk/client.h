/* chk/client.h: ask the local verdict daemon from C (C99; compiles as C++ too).
 *
 * One exchange connects to the daemon's Unix-domain socket, sends one request
 * frame, reads one answer frame, decodes it and closes the connection, all
 * within one deadline. It ends in one of three outcomes:
 *   CHK_ANSWERED   the daemon answered; chk_exchange_response() has every field;
 *   CHK_NO_ANSWER  the daemon closed the connection before a whole answer frame;
 *   CHK_FAILED     chk_exchange_error() says why, in the words of the chk
 *                  command's failure reports, e.g.
 *                    "Can't dial '/run/x.sock': dial unix /run/x.sock: connect:
 *                     no such file or directory" (one line)
 *                    "Can't read answer: read unix @->/run/x.sock: i/o timeout"
 *                    "Can't unmarshal answer: proto: required field \"ip\" not set"
 *                    "exchange canceled"
 *                  and chk_exchange_failure() gives the same as numbers: the
 *                  step, the kind and the system error number (see "Failures").
 *
 * Two ways to run an exchange:
 *   - blocking: chk_exchange_run();
 *   - non-blocking, for event loops: chk_exchange_start(), then wait until
 *     chk_exchange_fd() is ready for chk_exchange_events() or until
 *     chk_exchange_timeout_ms() has passed, call chk_exchange_advance(), and
 *     repeat while it returns CHK_PENDING. Any number of exchanges may be in
 *     flight on one thread, each with its own deadline; the library never waits.
 *
 * Conventions, for every function below:
 *   - Status: functions that return int give a value >= 0 on success (0, or an
 *     outcome) and a negative CHK_E... code on error; on error nothing changed.
 *     A NULL argument where an object is needed gives CHK_ENULL; an
 *     out-of-range value gives CHK_ERANGE. Nothing aborts, exits, prints or
 *     throws.
 *   - Texts are pointer and length: any byte may occur, NUL included. A text
 *     argument may be NULL only when its length is 0. Texts returned as
 *     chk_text point into the object that they come from and stay valid until
 *     that object is changed or freed; they are not NUL-terminated.
 *   - Ownership: objects made by a _new function belong to the caller, who
 *     frees them with the matching _free function (which accepts NULL). The
 *     library keeps no pointer to the caller's arguments after a call returns.
 *   - Threads: there is no shared mutable state. Different objects may be used
 *     on different threads at the same time; one object must not be used by
 *     two threads at once, except that getters on an object that nobody changes
 *     may run concurrently.
 *   - Host process: no signal disposition or process-wide setting is changed
 *     (sends use MSG_NOSIGNAL); the socket is close-on-exec, never takes
 *     descriptor 0, 1 or 2, and is closed whenever an exchange ends, whatever
 *     the outcome; EINTR is retried within the deadline. Memory: an exchange
 *     object holds its request frame and answer buffer (at most 64 KiB each),
 *     the answer it holds (what that decodes to), and, for the next answer, at
 *     most 128 KiB of reused storage; more is given back when an exchange ends
 *     without an answer and when the next one starts.
 *
 * The socket and the host's event loop. The socket belongs to the exchange.
 * The library closes it only inside a call on that exchange that ends it:
 * chk_exchange_start or chk_exchange_advance returning an outcome other than
 * CHK_PENDING, chk_exchange_cancel, chk_exchange_start or chk_exchange_run on
 * an exchange still in flight (the restart cancels it first), and
 * chk_exchange_free; never at another time, never on another thread. It never
 * duplicates the descriptor, so the close also removes it from every epoll set
 * (unless the host itself has a copy: dup, or fork without exec). Right after
 * such a call the number may already name a new descriptor, of this thread or
 * another. A host that registers chk_exchange_fd() with its own loop:
 *   - when its handle owns what it wraps and closes it on destruction (Asio's
 *     posix::stream_descriptor, say): release() the handle (deregister, do not
 *     close) before every call that may end the exchange, and wrap the
 *     descriptor again when the call returns CHK_PENDING;
 *   - when it keeps registrations (epoll, nginx): keep the descriptor
 *     registered across calls (change the events with EPOLL_CTL_MOD when
 *     chk_exchange_events changes); when a call has ended the exchange, forget
 *     the registration without epoll_ctl or close, and free any connection
 *     object that wraps the descriptor without closing it (nginx:
 *     ngx_free_connection, never ngx_close_connection). A start on an
 *     exchange in flight ends it too: forget the old registration before it,
 *     and register the new descriptor afterwards even if its number is the
 *     same (the lowest free number often is).
 * chk_exchange_run opens and closes its socket within the call.
 */
#ifndef CHK_CLIENT_H_
#define CHK_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CHK_API __attribute__((visibility("default")))
#else
#define CHK_API
#endif

/* C++ callers see that nothing is thrown. */
#if defined(__cplusplus)
#define CHK_NOEXCEPT noexcept
#else
#define CHK_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header: major * 10000 + minor * 100 + patch.
 * chk_client_version() gives the library's, which may be newer. */
#define CHK_CLIENT_VERSION_MAJOR 0
#define CHK_CLIENT_VERSION_MINOR 1
#define CHK_CLIENT_VERSION_PATCH 0
#define CHK_CLIENT_VERSION \
  (CHK_CLIENT_VERSION_MAJOR * 10000 + CHK_CLIENT_VERSION_MINOR * 100 + CHK_CLIENT_VERSION_PATCH)

/* The version of the library that runs, as CHK_CLIENT_VERSION counts it. */
CHK_API int chk_client_version(void) CHK_NOEXCEPT;

/* ---- Status codes and outcomes ----------------------------------------- */

#define CHK_OK 0
#define CHK_ENULL (-1)  /* a required pointer argument was NULL */
#define CHK_ERANGE (-2) /* a value out of range; the request would not fit a frame */
#define CHK_ENOMEM (-3) /* out of memory */
#define CHK_ESTATE (-4) /* the call does not fit the exchange's state */

#define CHK_PENDING 0   /* in flight: wait for the events, then advance */
#define CHK_ANSWERED 1  /* the daemon answered */
#define CHK_NO_ANSWER 2 /* closed before a whole answer frame */
#define CHK_FAILED 3    /* see chk_exchange_error() */

/* Events that an exchange in flight waits for (values of POLLIN and POLLOUT). */
#define CHK_WANT_READ 1
#define CHK_WANT_WRITE 4

/* Failures: the step that failed ... */
#define CHK_STEP_NONE 0   /* not failed */
#define CHK_STEP_DIAL 1   /* connecting */
#define CHK_STEP_FRAME 2  /* encoding and framing the request */
#define CHK_STEP_WRITE 3  /* sending the request */
#define CHK_STEP_READ 4   /* taking the answer frame */
#define CHK_STEP_DECODE 5 /* decoding the answer */
#define CHK_STEP_CANCEL 6 /* chk_exchange_cancel or a restart */
/* ... and the kind of failure. Step, kind and system error number go together
 * as in this table (the names are those of chk_step_name and chk_kind_name):
 *   step    kind          errno                      when
 *   dial    no_socket     ENOENT, ENOTDIR            nothing listens at the path
 *   dial    refused       ECONNREFUSED               a socket file nobody accepts on
 *   dial    permission    EACCES, EPERM              the path or socket is not ours
 *   dial    busy          EAGAIN                     the daemon's listen queue is full
 *   dial    resources     EMFILE, ENFILE, ENOBUFS,   a descriptor or memory limit
 *                         ENOMEM, 0 (out of memory)
 *   dial    invalid_path  0                          empty, too long, a NUL inside
 *   dial    other         the number                 any other (e.g. EPROTOTYPE)
 *   frame   too_large     0                          the request exceeds the frame
 *   frame   resources     0                          out of memory while encoding
 *   frame   other         0                          the request does not encode
 *   write   timeout       0                          the deadline passed while writing
 *   write   closed_early  EPIPE                      the daemon closed (or stopped
 *                                                    reading) before the whole request
 *   write   reset         ECONNRESET                 the connection was reset
 *   write   other         the number                 any other system error
 *   read    timeout       0                          the deadline passed while reading
 *   read    reset         ECONNRESET                 reset, or closed unread
 *   read    too_large     0                          an answer frame beyond 65536 bytes
 *   read    resources     0                          out of memory for the answer buffer
 *   read    other         the number                 any other system error
 *   decode  bad_answer    0                          the answer frame does not decode
 *   decode  resources     0                          out of memory while decoding
 *   cancel  canceled      0                          canceled by the caller
 * CHK_NO_ANSWER is not a failure: its step and kind are NONE. */
#define CHK_KIND_NONE 0
#define CHK_KIND_TIMEOUT 1
#define CHK_KIND_NO_SOCKET 2
#define CHK_KIND_REFUSED 3
#define CHK_KIND_PERMISSION 4
#define CHK_KIND_BUSY 5
#define CHK_KIND_RESOURCES 6
#define CHK_KIND_INVALID_PATH 7
#define CHK_KIND_RESET 8
#define CHK_KIND_CLOSED_EARLY 9
#define CHK_KIND_BAD_ANSWER 10
#define CHK_KIND_TOO_LARGE 11
#define CHK_KIND_CANCELED 12
#define CHK_KIND_OTHER 13

/* A text: `len` bytes at `ptr` (never NULL; "" when empty). */
typedef struct chk_text {
  const char* ptr;
  size_t len;
} chk_text;

/* The longest payload of a frame; a request that would encode longer is refused. */
#define CHK_MAX_REQUEST_SIZE 65535
/* The longest timeout accepted, in milliseconds (about 24.8 days). */
#define CHK_MAX_TIMEOUT_MS 2147483647

/* The daemon's default socket path. */
CHK_API chk_text chk_default_socket_path(void) CHK_NOEXCEPT;

/* ---- Requests ------------------------------------------------------------ */

typedef struct chk_request chk_request;

/* A new request with every field empty and no header; NULL when out of memory. */
CHK_API chk_request* chk_request_new(void) CHK_NOEXCEPT;
/* Frees `req`; NULL does nothing. */
CHK_API void chk_request_free(chk_request* req) CHK_NOEXCEPT;
/* Empties every field and the header list. CHK_ENULL for NULL. */
CHK_API int chk_request_reset(chk_request* req) CHK_NOEXCEPT;

/* Set one text field to a copy of `len` bytes at `ptr`. CHK_ERANGE when the
 * request would then encode to more than CHK_MAX_REQUEST_SIZE bytes. */
CHK_API int chk_request_set_ip(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT;
CHK_API int chk_request_set_ua(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT;
CHK_API int chk_request_set_url(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT;
CHK_API int chk_request_set_uid(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT;
CHK_API int chk_request_set_captcha(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT;
CHK_API int chk_request_set_host(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT;
CHK_API int chk_request_set_locale(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT;

/* Appends a header entry (name, value), copied. CHK_ERANGE when the request
 * would then encode to more than CHK_MAX_REQUEST_SIZE bytes. */
CHK_API int chk_request_add_header(chk_request* req, const char* name, size_t name_len,
                                   const char* value, size_t value_len) CHK_NOEXCEPT;
/* Removes every header entry. */
CHK_API int chk_request_clear_headers(chk_request* req) CHK_NOEXCEPT;
/* The number of header entries; 0 for NULL. */
CHK_API size_t chk_request_header_count(const chk_request* req) CHK_NOEXCEPT;
/* The bytes that the request encodes to (the frame's payload); 0 for NULL. */
CHK_API size_t chk_request_size(const chk_request* req) CHK_NOEXCEPT;

/* ---- Responses (null-safe getters) --------------------------------------- */

/* A response belongs to the exchange that received it (see
 * chk_exchange_response). Every getter accepts NULL and then gives the zero
 * value: an empty text, 0, or no entries; a missing redirect gives empty texts. */
typedef struct chk_response chk_response;

CHK_API chk_text chk_response_ip(const chk_response* resp) CHK_NOEXCEPT;
CHK_API int32_t chk_response_status(const chk_response* resp)
    CHK_NOEXCEPT; /* 0 OK, 1 FAIL, or any number */
CHK_API int32_t chk_response_action(const chk_response* resp)
    CHK_NOEXCEPT; /* 0 PASS ... 9, or any number */
CHK_API chk_text chk_response_splashscreen(const chk_response* resp) CHK_NOEXCEPT;
CHK_API int chk_response_has_splashredirect(const chk_response* resp) CHK_NOEXCEPT; /* 1 or 0 */
CHK_API chk_text chk_response_splashredirect_location(const chk_response* resp) CHK_NOEXCEPT;
CHK_API chk_text chk_response_splashredirect_cookie(const chk_response* resp) CHK_NOEXCEPT;
CHK_API chk_text chk_response_real_ip(const chk_response* resp) CHK_NOEXCEPT;
CHK_API size_t chk_response_header_count(const chk_response* resp) CHK_NOEXCEPT;
/* Entry `index` of the header list; empty texts when `index` is out of range. */
CHK_API chk_text chk_response_header_name(const chk_response* resp, size_t index) CHK_NOEXCEPT;
CHK_API chk_text chk_response_header_value(const chk_response* resp, size_t index) CHK_NOEXCEPT;
CHK_API chk_text chk_response_captchapage(const chk_response* resp) CHK_NOEXCEPT;

/* The name of an action ("DENY") or status ("FAIL"); an empty text for a
 * number without a name. The text is static. */
CHK_API chk_text chk_action_name(int32_t action) CHK_NOEXCEPT;
CHK_API chk_text chk_status_name(int32_t status) CHK_NOEXCEPT;

/* ---- Exchanges ------------------------------------------------------------ */

typedef struct chk_exchange chk_exchange;

/* A new exchange object, not started; NULL when out of memory. One object runs
 * one exchange at a time and may be started again once it has ended. */
CHK_API chk_exchange* chk_exchange_new(void) CHK_NOEXCEPT;
/* Frees `x`; an exchange in flight is canceled (its socket closed). NULL does
 * nothing. */
CHK_API void chk_exchange_free(chk_exchange* x) CHK_NOEXCEPT;

/* Runs one whole exchange with the daemon at `path` (`path_len` bytes; "@name"
 * for the abstract namespace) and waits for its end, at most `timeout_ms`
 * milliseconds (0 to CHK_MAX_TIMEOUT_MS). `req` is read during the call only.
 * Returns the outcome (CHK_ANSWERED, CHK_NO_ANSWER or CHK_FAILED), or a
 * negative code for bad arguments (nothing attempted then). */
CHK_API int chk_exchange_run(chk_exchange* x, const char* path, size_t path_len,
                             const chk_request* req, int64_t timeout_ms) CHK_NOEXCEPT;

/* Starts an exchange without waiting (arguments as for chk_exchange_run; the
 * deadline is `timeout_ms` from now); an exchange in flight on `x` is canceled
 * first. Returns CHK_PENDING, or the final outcome when it ended at once (e.g.
 * CHK_FAILED for a socket that does not exist), or a negative code for bad
 * arguments. */
CHK_API int chk_exchange_start(chk_exchange* x, const char* path, size_t path_len,
                               const chk_request* req, int64_t timeout_ms) CHK_NOEXCEPT;

/* While CHK_PENDING: the socket to wait on, and the events to wait for
 * (CHK_WANT_READ or CHK_WANT_WRITE, which equal POLLIN and POLLOUT). The
 * descriptor stays the same for the whole exchange; do not read, write or close
 * it (when the library closes it, and what a host's loop does then: see "The
 * socket and the host's event loop" above). -1 and 0 when not pending. */
CHK_API int chk_exchange_fd(const chk_exchange* x) CHK_NOEXCEPT;
CHK_API int chk_exchange_events(const chk_exchange* x) CHK_NOEXCEPT;
/* While CHK_PENDING: milliseconds until the deadline, rounded up; 0 once it has
 * passed (then call chk_exchange_advance, which fails the exchange with
 * "i/o timeout" unless the socket is ready). -1 when not pending. */
CHK_API int64_t chk_exchange_timeout_ms(const chk_exchange* x) CHK_NOEXCEPT;

/* Advances an exchange in flight: does what the socket allows now, without
 * waiting. Call it when the descriptor is ready, or at the deadline; a call at
 * any other time is harmless. Returns CHK_PENDING or the final outcome;
 * CHK_ESTATE when the exchange is not in flight (not started, or ended). */
CHK_API int chk_exchange_advance(chk_exchange* x) CHK_NOEXCEPT;

/* Cancels an exchange in flight: its socket is closed, the outcome is
 * CHK_FAILED with the error text "exchange canceled". Returns CHK_OK, or
 * CHK_ESTATE when the exchange is not in flight. */
CHK_API int chk_exchange_cancel(chk_exchange* x) CHK_NOEXCEPT;

/* The outcome: CHK_PENDING while in flight, CHK_ANSWERED, CHK_NO_ANSWER or
 * CHK_FAILED once ended; CHK_ESTATE before the first start; CHK_ENULL for NULL. */
CHK_API int chk_exchange_outcome(const chk_exchange* x) CHK_NOEXCEPT;
/* The failure as numbers: *step a CHK_STEP_..., *kind a CHK_KIND_..., *errnum
 * the system error number or 0 (see the table above); all 0 unless the
 * outcome is CHK_FAILED. Each pointer may be NULL. Returns CHK_OK; CHK_ENULL
 * for a NULL `x`, CHK_ESTATE before the first start (nothing stored then). */
CHK_API int chk_exchange_failure(const chk_exchange* x, int* step, int* kind,
                                 int* errnum) CHK_NOEXCEPT;
/* The lower-case names of the table ("dial", "timeout", ...): labels for logs
 * and metrics. An empty text for NONE and numbers outside the table; static. */
CHK_API chk_text chk_step_name(int step) CHK_NOEXCEPT;
CHK_API chk_text chk_kind_name(int kind) CHK_NOEXCEPT;
/* CHK_FAILED: the failure text; otherwise an empty text. Valid until `x` is
 * started again or freed. */
CHK_API chk_text chk_exchange_error(const chk_exchange* x) CHK_NOEXCEPT;
/* CHK_ANSWERED: the answer, valid until `x` is started again or freed;
 * otherwise NULL (which every chk_response getter accepts). */
CHK_API const chk_response* chk_exchange_response(const chk_exchange* x) CHK_NOEXCEPT;

/* ---- Packed exchanges: one call per exchange, for language bindings ------ */

/* A binding that pays for every call into the library (Python's ctypes takes
 * and drops the interpreter's lock on each) runs a whole exchange with one or
 * two calls: the request goes in as one packed buffer, and the outcome with the
 * whole answer comes out as another. Both are little-endian 32-bit unsigned
 * numbers ("words") followed by the bytes of the texts, in the words' order.
 *
 * A packed request:
 *   words  ip, ua, url, uid, captcha, host, locale: the lengths of the seven
 *          text fields; then the number of header entries H; then H pairs of
 *          lengths (name, value)
 *   bytes  the seven fields' texts, then each entry's name and value
 * Every byte of the buffer is accounted for: a buffer that is shorter or
 * longer than its words say is CHK_ERANGE, as is a request that would encode
 * to more than CHK_MAX_REQUEST_SIZE bytes.
 *
 * A packed result (CHK_PACKED_WORDS words, then 2 * H more):
 *   words  size: the whole packed result's bytes; outcome (CHK_ANSWERED,
 *          CHK_NO_ANSWER or CHK_FAILED); status and action (as int32_t); 1 when
 *          the answer has a splashredirect, else 0; the number of header entries
 *          H; the lengths of ip, splashscreen, redirect location, redirect
 *          cookie, real_ip, captchapage and the failure text
 *          (chk_exchange_error); then H pairs of lengths (name, value)
 *   bytes  those texts in the same order
 * Only an answered exchange has answer fields; the others give zeros. */
#define CHK_PACKED_WORDS 13

/* Starts an exchange of the packed request `req` (`req_len` bytes) without
 * waiting, as chk_exchange_start does with a chk_request. */
CHK_API int chk_exchange_start_packed(chk_exchange* x, const char* path, size_t path_len,
                                      const char* req, size_t req_len,
                                      int64_t timeout_ms) CHK_NOEXCEPT;

/* Waits for the exchange in flight on `x` to end, as chk_exchange_run does,
 * except that a signal that interrupts the wait ends the call: it returns
 * CHK_PENDING with the exchange still in flight and its deadline unchanged,
 * so that the caller may run its signal handlers and then wait again, or
 * cancel. Once the exchange has ended, its packed result is written to `out`
 * when `out_cap` bytes hold it; *out_len is set to its size either way (0 while
 * pending), and chk_exchange_pack gives it again. Returns the outcome or
 * CHK_PENDING; CHK_ESTATE when nothing was started. `out` may be NULL when
 * `out_cap` is 0. */
CHK_API int chk_exchange_wait_packed(chk_exchange* x, char* out, size_t out_cap,
                                     size_t* out_len) CHK_NOEXCEPT;

/* chk_exchange_start_packed and then chk_exchange_wait_packed, in one call. */
CHK_API int chk_exchange_run_packed(chk_exchange* x, const char* path, size_t path_len,
                                    const char* req, size_t req_len, int64_t timeout_ms, char* out,
                                    size_t out_cap, size_t* out_len) CHK_NOEXCEPT;

/* The packed result of an exchange that has ended, written to `out` when it
 * fits in `out_cap` bytes; returns its size either way (0 while the exchange is
 * in flight or before it was started). */
CHK_API size_t chk_exchange_pack(const chk_exchange* x, char* out, size_t out_cap) CHK_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CHK_CLIENT_H_ */
