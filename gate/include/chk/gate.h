/* chk/gate.h: the gateway's decision core from C, for hosts written in C (the
 * nginx module). C99; compiles as C++ too.
 *
 * One check is one visitor request carried to the daemon and back:
 *   1. a configuration (chk_gate_config), built once from key/value pairs and
 *      checked, says how a request maps to the daemon's request and how the
 *      daemon's answer (or the failure to get one) maps to HTTP; the meanings
 *      are those of gate/README.md, the same as chk-gate's;
 *   2. the host gives the request's target, its peer and its header lines
 *      (chk_gate_check_set_* / _add_field), then chk_gate_check_start();
 *   3. the exchange runs without waiting, on the host's loop, exactly as the
 *      client library's non-blocking exchange does (see <chk/client.h>, "The
 *      socket and the host's event loop": the same descriptor contract, since
 *      it is that exchange): wait for chk_gate_check_fd() to be ready for
 *      chk_gate_check_events() or for chk_gate_check_timeout_ms() to pass, then
 *      chk_gate_check_advance(), while it returns CHK_PENDING;
 *   4. once done, the verdict: outcome, status, headers (to the upstream with
 *      an allow, to the visitor otherwise), body, and the names for logs.
 * A request that cannot be asked (no visitor address), one that is not to be
 * asked (an exempt visitor) or an exchange that ends at once is done inside
 * chk_gate_check_start.
 *
 * Overload is the host's own resources running out (no free connection for
 * the request, no memory): it is never the failure policy, whatever fail_mode
 * says, but a refusal with its own status (chk_gate_check_overload).
 *
 * Refusals remembered: a chk_gate_refusals set on the check remembers, per
 * visitor address, the daemon's refusals; when the daemon then fails (the
 * exchange fails or times out, no answer, status FAIL) for an address it
 * refused a short while ago, the verdict is a plain deny with that refusal's
 * status instead of the failure policy, so that slowing the daemon down never
 * lets in a visitor that it keeps refusing.
 *
 * Conventions as in <chk/client.h>: int results are >= 0 on success and a
 * negative CHK_E... code on error, texts are pointer and length and returned
 * views stay valid until their object is changed or freed; nothing aborts,
 * prints, exits or throws. A configuration is read-only once checked and may
 * then be shared by any number of checks on one thread; it must outlive the
 * exchanges of the checks that use it.
 */
#ifndef CHK_GATE_H_
#define CHK_GATE_H_

#include <chk/client.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A value that a configuration key refuses; chk_gate_config_error says why. */
#define CHK_GATE_EINVAL (-10)

/* chk_gate_check_start and _advance: the verdict is there. */
#define CHK_GATE_DONE 1

/* Outcomes of a verdict (gate::Outcome's numbers). */
#define CHK_GATE_ALLOW 0
#define CHK_GATE_DENY 1
#define CHK_GATE_PAGE 2
#define CHK_GATE_REDIRECT 3
#define CHK_GATE_FAIL_OPEN 4   /* a failure, let through */
#define CHK_GATE_FAIL_CLOSED 5 /* a failure, refused */
#define CHK_GATE_OVERLOAD 6    /* the host's own resources ran out: refused */
#define CHK_GATE_EXEMPT 7      /* the visitor is in exempt_networks: let through unasked */

/* Why a verdict is the failure policy's or overload (gate::Cause's numbers):
 * chk_gate_check_cause. With CHK_GATE_CAUSE_EXCHANGE the client's step and
 * kind (CHK_STEP_*, CHK_KIND_* of <chk/client.h>) say how the exchange failed. */
#define CHK_GATE_CAUSE_NONE 0            /* a verdict of the daemon's */
#define CHK_GATE_CAUSE_EXCHANGE 1        /* the exchange failed */
#define CHK_GATE_CAUSE_NO_ANSWER 2       /* the daemon closed without answering */
#define CHK_GATE_CAUSE_DAEMON_FAIL 3     /* the answer's status is FAIL */
#define CHK_GATE_CAUSE_UNMAPPED_ACTION 4 /* the action's rule is the failure policy */
#define CHK_GATE_CAUSE_BAD_FIELD 5       /* a location or cookie with bytes HTTP forbids */
#define CHK_GATE_CAUSE_NO_ADDRESS 6      /* no visitor address in the request */
#define CHK_GATE_CAUSE_OVERLOAD 7        /* the host's own resources ran out */
#define CHK_GATE_CAUSE_STORE_MISS 8      /* chk-gate's replay found nothing stored */

/* Defaults, the same as chk-gate's: the exchange's bound, and the refusal
 * memory's age and size (chk_gate_refusals_new). */
#define CHK_GATE_DEFAULT_TIMEOUT_MS 50
#define CHK_GATE_DEFAULT_REFUSAL_AGE_MS (10 * 60 * 1000)
#define CHK_GATE_DEFAULT_REFUSAL_BYTES ((size_t)4 * 1024 * 1024)

/* Peers. */
#define CHK_GATE_PEER_UNIX 0 /* a Unix-domain socket: no address */
#define CHK_GATE_PEER_INET 1 /* TCP: the address as text */

/* ---- Configuration ------------------------------------------------------- */

typedef struct chk_gate_config chk_gate_config;

/* The defaults for a host that sits where visitors arrive: no peer trusted
 * (the connection's address is the visitor's; loopback and Unix peers are not
 * proxies here), the address header X-Forwarded-For when a trusted proxy is
 * configured, the URL the request's own target, the daemon at
 * chk_default_socket_path(), CHK_GATE_DEFAULT_TIMEOUT_MS, and the core's answer
 * defaults (gate/README.md). NULL when out of memory. */
CHK_API chk_gate_config* chk_gate_config_new(void) CHK_NOEXCEPT;
CHK_API void chk_gate_config_free(chk_gate_config* cfg) CHK_NOEXCEPT;

/* Sets one key of the core's key table (gate/keys.h): the C key is the
 * configuration file's key without its section (ngx_http_chk_module(5) and
 * chk-gate.toml(5) list the names side by side). Keys whose value is a list
 * take one element per call and append; the first call replaces the default
 * list. Keys and values (older names, still accepted, in brackets):
 *   socket             the daemon's socket path ("@name": abstract); not empty
 *   timeout_ms         the per-exchange timeout, 1 .. 60000
 *   fail_mode          open | closed
 *   closed_status      the fail-closed status, 400-599
 *   overload_status    the status of an overload verdict, 400-599 (503)
 *   trusted_networks   [trusted_network] (list) CIDR or bare address, or
 *                      "unix:" for Unix peers
 *   exempt_networks    (list) CIDR or bare address: visitors whose address
 *                      (as the trusted-proxy rule resolves it, never a
 *                      trusted proxy's own) is in one are never asked; the
 *                      check is done at once with CHK_GATE_EXEMPT, an allow
 *                      whose upstream headers carry fail_open_marker: exempt
 *   trust_loopback, trust_unix
 *                      on | off: loopback or Unix peers trusted unnamed (off)
 *   address_headers    [address_header] (list) headers read for the visitor's
 *                      address from a trusted peer, tried in order
 *   uid_cookie, uid_query [uid_arg], captcha_cookie, captcha_query [captcha_arg]
 *                      where uid and captcha are read from; "" for nowhere
 *   forward_headers    [forward_header] (list) visitor headers sent as the
 *                      daemon's header entries
 *   actions            [action] "NAME [BEHAVIOUR] [STATUS]
 *                      [splashscreen|captchapage] [follow|nofollow]", NAME an
 *                      action's name or number or "unknown", BEHAVIOUR
 *                      allow|deny|page|redirect|failure; the words left out
 *                      keep the action's current rule
 *   act_on_fail_status on | off
 *   redirect_status    the status of a redirect verdict, 301|302|303|307|308
 *   page_content_type  the Content-Type of a page
 *   daemon_ip_header   [real_ip_header] the header the daemon's realIp goes
 *                      out under; "" never ("real IP" alone is the incoming
 *                      address that trusted proxies set)
 *   daemon_ip_to       [real_ip_to] (list) upstream | visitor: where it goes
 *   daemon_headers     [daemon_header] (list) "Name" or "Name=Out-Name":
 *                      daemon headers carried
 *   daemon_headers_to  (list) upstream | visitor: where they go
 *   fail_open_marker   the header that marks a fail-open allow
 *   cache_ttl_ms, cache_stale_age_ms
 *                      the verdict cache's time to live and stale age, 0 to
 *                      86400000 (0: off); see "The verdict cache" below
 *   cache_actions      (list) the actions whose verdicts may be cached
 *   cache_max_bytes    the cache's byte bound, for a host that keeps it by
 *                      this configuration (the module: its zone's size)
 *   refusal_age_ms, refusal_max_bytes
 *                      the refusal memory's age and size, for a host that
 *                      makes it from this configuration
 * CHK_GATE_EINVAL with "key: reason" for a bad key or value (nothing
 * changed); CHK_ESTATE once checked. */
CHK_API int chk_gate_config_set(chk_gate_config* cfg, const char* key, size_t key_len,
                                const char* value, size_t value_len) CHK_NOEXCEPT;

/* Checks the whole configuration (statuses that could read as an allow, a
 * fail-closed status equal to a verdict's, header names that are not tokens,
 * hop-by-hop headers...): CHK_OK, or CHK_GATE_EINVAL with the reason. Once it
 * has passed, the configuration can be used and no longer changed. */
CHK_API int chk_gate_config_check(chk_gate_config* cfg) CHK_NOEXCEPT;

/* The reason of the last CHK_GATE_EINVAL; empty otherwise. */
CHK_API chk_text chk_gate_config_error(const chk_gate_config* cfg) CHK_NOEXCEPT;

/* The names of every header that a verdict may send to the upstream (the
 * real-IP header, the fail-open marker, the daemon headers' names out): a host
 * removes a visitor's copies of all of them from every allowed request, so that
 * none can be forged. `index` out of range gives an empty text. */
CHK_API size_t chk_gate_config_upstream_header_count(const chk_gate_config* cfg) CHK_NOEXCEPT;
CHK_API chk_text chk_gate_config_upstream_header(const chk_gate_config* cfg,
                                                 size_t index) CHK_NOEXCEPT;

/* ---- Checks --------------------------------------------------------------- */

typedef struct chk_gate_check chk_gate_check;

/* A new check; NULL when out of memory. One check runs one request at a time. */
CHK_API chk_gate_check* chk_gate_check_new(void) CHK_NOEXCEPT;
/* Frees `c`; an exchange in flight is canceled and its socket closed. */
CHK_API void chk_gate_check_free(chk_gate_check* c) CHK_NOEXCEPT;

/* The request, before chk_gate_check_start. The texts are not copied: they must
 * stay valid until chk_gate_check_start returns. Each start forgets them, and
 * so does chk_gate_check_set_target, which begins a request: the peer and the
 * fields of one that was never started are forgotten (call it first), and so is
 * the previous request's verdict, so that a reused check never answers with it. */
CHK_API int chk_gate_check_set_target(chk_gate_check* c, const char* p, size_t n) CHK_NOEXCEPT;
CHK_API int chk_gate_check_set_peer(chk_gate_check* c, int kind, const char* p,
                                    size_t n) CHK_NOEXCEPT;
CHK_API int chk_gate_check_add_field(chk_gate_check* c, const char* name, size_t name_len,
                                     const char* value, size_t value_len) CHK_NOEXCEPT;

/* Maps the request and starts its exchange with the daemon (an exchange in
 * flight on `c` is canceled first). CHK_PENDING, or CHK_GATE_DONE when the
 * verdict is there already (out of memory: the overload verdict, "no_memory");
 * CHK_ESTATE for a configuration not checked. */
CHK_API int chk_gate_check_start(chk_gate_check* c, const chk_gate_config* cfg) CHK_NOEXCEPT;

/* While pending, as chk_exchange_fd, _events and _timeout_ms; -1, 0, -1 otherwise. */
CHK_API int chk_gate_check_fd(const chk_gate_check* c) CHK_NOEXCEPT;
CHK_API int chk_gate_check_events(const chk_gate_check* c) CHK_NOEXCEPT;
CHK_API int64_t chk_gate_check_timeout_ms(const chk_gate_check* c) CHK_NOEXCEPT;

/* Advances the exchange: CHK_PENDING, or CHK_GATE_DONE when this call ended it
 * (its socket is closed then); CHK_ESTATE when nothing is in flight. */
CHK_API int chk_gate_check_advance(chk_gate_check* c) CHK_NOEXCEPT;

/* Ends an exchange in flight, closing its socket; the verdict is then the
 * failure policy's ("canceled"), or a remembered refusal. CHK_ESTATE when
 * nothing is in flight. */
CHK_API int chk_gate_check_cancel(chk_gate_check* c) CHK_NOEXCEPT;

/* Ends an exchange in flight, closing its socket, because the host lacks its
 * own resources for it (no free connection): the verdict is then overload
 * (CHK_GATE_OVERLOAD, the overload status, failure "no_connection"), never the
 * failure policy. CHK_ESTATE when nothing is in flight. */
CHK_API int chk_gate_check_overload(chk_gate_check* c) CHK_NOEXCEPT;

/* ---- Refusals remembered ------------------------------------------------- */

typedef struct chk_gate_refusals chk_gate_refusals;

/* A memory of refusals by visitor address, each kept for `age_ms` after the
 * daemon's last refusal of that address, in at most `max_bytes` (about 128
 * bytes an address; when full, the oldest go first). An allow of the daemon's
 * forgets the address. max_bytes 0 or age_ms 0: remembers nothing. NULL when
 * out of memory or for a negative age. Not thread-safe: one thread's checks
 * share one (a worker process keeps one). */
CHK_API chk_gate_refusals* chk_gate_refusals_new(size_t max_bytes, int64_t age_ms) CHK_NOEXCEPT;
CHK_API void chk_gate_refusals_free(chk_gate_refusals* r) CHK_NOEXCEPT;
/* Addresses remembered now; addresses dropped to make room, ever. */
CHK_API size_t chk_gate_refusals_count(const chk_gate_refusals* r) CHK_NOEXCEPT;
CHK_API uint64_t chk_gate_refusals_evicted(const chk_gate_refusals* r) CHK_NOEXCEPT;

/* The memory the check learns from and answers from; NULL: none (the default).
 * `r` must outlive the check's use of it and be used on the check's thread. */
CHK_API int chk_gate_check_set_refusals(chk_gate_check* c, chk_gate_refusals* r) CHK_NOEXCEPT;

/* ---- The verdict cache --------------------------------------------------- */

/* The host keeps the entries (the module: in shared memory, for all workers);
 * the core says what the key is, what may be kept, and what an entry means:
 *   1. chk_gate_check_map() maps the request without asking; with the cache on,
 *      chk_gate_check_cache_key() is then its key (address, uid, captcha and
 *      host, length-prefixed: compare it whole);
 *   2. a fresh entry (younger than cache_ttl_ms): chk_gate_check_conclude_cached
 *      with stale 0 ends the check without an exchange; else chk_gate_check_start;
 *   3. once done, chk_gate_check_cache_entry() gives the bytes to keep when the
 *      verdict may be cached (the core's rule: an allow or deny of the daemon's,
 *      of an action in cache_actions, with no Set-Cookie; never a page, a
 *      redirect or a failure), and chk_gate_check_wants_stale() says whether
 *      the daemon failed so that an entry younger than cache_stale_age_ms may
 *      stand in (chk_gate_check_conclude_cached with stale 1); a remembered
 *      refusal has stood in already and is never replaced.
 * An entry is the daemon's answer, at most CHK_GATE_CACHE_ENTRY_MAX bytes, and
 * is decided again by the reading configuration's rules, so that it is
 * rendered exactly as a live answer of the daemon's would be there. */
#define CHK_GATE_CACHE_ENTRY_MAX 2048

/* chk_gate_check_cached */
#define CHK_GATE_CACHED_NONE 0  /* the verdict is not from the cache */
#define CHK_GATE_CACHED_FRESH 1 /* a fresh entry answered, without an exchange */
#define CHK_GATE_CACHED_STALE 2 /* a stale entry stood in for the daemon failing */

/* A checked configuration's cache: its time to live and stale age in
 * milliseconds (0: that use off), and whether the cache is on at all. */
CHK_API int64_t chk_gate_config_cache_ttl_ms(const chk_gate_config* cfg) CHK_NOEXCEPT;
CHK_API int64_t chk_gate_config_cache_stale_ms(const chk_gate_config* cfg) CHK_NOEXCEPT;
CHK_API int chk_gate_config_cache_on(const chk_gate_config* cfg) CHK_NOEXCEPT;

/* Maps the request given so far, as chk_gate_check_start would, without
 * starting its exchange: CHK_OK, then chk_gate_check_start (or a cached
 * conclusion) follows with the same configuration and the texts still valid;
 * CHK_GATE_DONE when the verdict is there already (no visitor address, no
 * memory); CHK_ESTATE for a configuration not checked. */
CHK_API int chk_gate_check_map(chk_gate_check* c, const chk_gate_config* cfg) CHK_NOEXCEPT;
/* The mapped request's key with the cache on; empty otherwise. */
CHK_API chk_text chk_gate_check_cache_key(const chk_gate_check* c) CHK_NOEXCEPT;
/* Once done: writes the entry to keep for the verdict into buf[0, cap) and
 * returns its length; 0 when the verdict may not be cached (also for one that
 * came from the cache, and an answer larger than CHK_GATE_CACHE_ENTRY_MAX);
 * CHK_ERANGE when cap is too small. */
CHK_API int chk_gate_check_cache_entry(const chk_gate_check* c, uint8_t* buf,
                                       size_t cap) CHK_NOEXCEPT;
/* Once done: 1 when a stale entry may stand in for the verdict (the daemon
 * failed, or overload, and no remembered refusal stood in); 0 otherwise. */
CHK_API int chk_gate_check_wants_stale(const chk_gate_check* c) CHK_NOEXCEPT;
/* Concludes the check from an entry: with stale 0 a mapped check that has not
 * started; with stale 1 a done one whose verdict wants a stale entry. CHK_OK:
 * done, the verdict the entry's (chk_gate_check_cached says which use);
 * CHK_GATE_EINVAL: the entry is not one this configuration may serve (not
 * decodable, or its verdict is not cacheable here), nothing changed;
 * CHK_ESTATE: the check is in neither state. */
CHK_API int chk_gate_check_conclude_cached(chk_gate_check* c, const uint8_t* entry, size_t n,
                                           int stale) CHK_NOEXCEPT;
/* CHK_GATE_CACHED_NONE, _FRESH or _STALE. */
CHK_API int chk_gate_check_cached(const chk_gate_check* c) CHK_NOEXCEPT;

/* ---- Refusals remembered by the host ------------------------------------- */

/* A host may keep the memory of refusals itself (the module: in the verdict
 * cache's zone, for all workers) instead of a chk_gate_refusals; the core says
 * what a verdict teaches it and how a remembered refusal stands in:
 *   1. once a check is done, chk_gate_check_refusal() is what its verdict says
 *      of chk_gate_check_ip(): a status above 0 to remember from now (a
 *      refusal of the daemon's), CHK_GATE_REFUSAL_FORGET (an allow of the
 *      daemon's), or 0 (nothing: a failure, a verdict from the cache or the
 *      memory, an exempt visitor);
 *   2. when chk_gate_check_wants_refusal() says the daemon failed, a refusal of
 *      the address younger than the memory's age stands in, before any stale
 *      entry: chk_gate_check_conclude_refused() with its status, exactly as a
 *      chk_gate_refusals would (chk_gate_check_remembered says so then). */
#define CHK_GATE_REFUSAL_FORGET (-1)
CHK_API int chk_gate_check_refusal(const chk_gate_check* c) CHK_NOEXCEPT;
/* Once done: 1 when the daemon failed (a failed exchange, no answer, its FAIL
 * status) for an address, and nothing has stood in yet; 0 otherwise. */
CHK_API int chk_gate_check_wants_refusal(const chk_gate_check* c) CHK_NOEXCEPT;
/* The verdict becomes the remembered refusal: a deny with `status` and
 * Cache-Control: no-store only. CHK_OK; CHK_GATE_EINVAL for a status outside
 * 400-599 (nothing changed); CHK_ESTATE unless the check wants a refusal. */
CHK_API int chk_gate_check_conclude_refused(chk_gate_check* c, int status) CHK_NOEXCEPT;

/* ---- The verdict (once done; before, the getters give zeros) -------------- */

/* A CHK_GATE_ALLOW ... CHK_GATE_EXEMPT; CHK_ESTATE before a verdict (also
 * once chk_gate_check_set_target has begun the next request). */
CHK_API int chk_gate_check_outcome(const chk_gate_check* c) CHK_NOEXCEPT;
/* "allow", "deny", "page", "redirect", "fail_open", "fail_closed", "overload",
 * "exempt"; static; empty past the last outcome, so that a host can list them
 * all by counting up from 0 until the text is empty. */
CHK_API chk_text chk_gate_outcome_name(int outcome) CHK_NOEXCEPT;
/* The status to the visitor; 0 with an allow. */
CHK_API int chk_gate_check_status(const chk_gate_check* c) CHK_NOEXCEPT;
/* The headers: for the upstream with an allow (replacing a visitor's copies),
 * for the visitor otherwise (Content-Type of a page, Location, Set-Cookie,
 * Cache-Control: no-store ...). Never CR, LF or NUL in a name or value. */
CHK_API size_t chk_gate_check_header_count(const chk_gate_check* c) CHK_NOEXCEPT;
CHK_API chk_text chk_gate_check_header_name(const chk_gate_check* c, size_t index) CHK_NOEXCEPT;
CHK_API chk_text chk_gate_check_header_value(const chk_gate_check* c, size_t index) CHK_NOEXCEPT;
/* A page's body, as the daemon gave it; empty otherwise. */
CHK_API chk_text chk_gate_check_body(const chk_gate_check* c) CHK_NOEXCEPT;
/* The daemon's action that the verdict was made from ("DENY", or its number as
 * text; also for a redirect refused for its bytes); empty when no answer came
 * or its status or action sent it to the failure policy. */
CHK_API chk_text chk_gate_check_action(const chk_gate_check* c) CHK_NOEXCEPT;
/* Why the failure policy decided: the client library's failure kind for a
 * failed exchange ("timeout", "no_socket", "bad_answer" ...), else the cause
 * ("no_answer", "daemon_fail", "unmapped_action", "bad_field", "no_address");
 * for overload the resource ("no_connection", "no_memory"); for a remembered
 * refusal what failed; empty for a verdict of the daemon's. */
CHK_API chk_text chk_gate_check_failure(const chk_gate_check* c) CHK_NOEXCEPT;
/* The numbers behind that name: the cause (CHK_GATE_CAUSE_*), and with
 * CHK_GATE_CAUSE_EXCHANGE the client's step and kind (CHK_STEP_*, CHK_KIND_*);
 * 0 each for a verdict of the daemon's or before one. */
CHK_API int chk_gate_check_cause(const chk_gate_check* c) CHK_NOEXCEPT;
CHK_API int chk_gate_check_step(const chk_gate_check* c) CHK_NOEXCEPT;
CHK_API int chk_gate_check_kind(const chk_gate_check* c) CHK_NOEXCEPT;
/* "exchange", "no_answer", "daemon_fail", "unmapped_action", "bad_field",
 * "no_address", "overload", "store_miss"; empty for CHK_GATE_CAUSE_NONE and
 * numbers outside; static. */
CHK_API chk_text chk_gate_cause_name(int cause) CHK_NOEXCEPT;
/* 1 when the verdict is a remembered refusal standing in for a failed
 * exchange; 0 otherwise. */
CHK_API int chk_gate_check_remembered(const chk_gate_check* c) CHK_NOEXCEPT;
/* Of the request as mapped (from chk_gate_check_start on): required texts
 * shortened to fit the daemon's frame, and optional fields left out. */
CHK_API size_t chk_gate_check_fields_cut(const chk_gate_check* c) CHK_NOEXCEPT;
CHK_API size_t chk_gate_check_fields_dropped(const chk_gate_check* c) CHK_NOEXCEPT;
/* The visitor's address as sent to the daemon (after the trusted-proxy rule);
 * empty when none was found. Valid from chk_gate_check_start on. */
CHK_API chk_text chk_gate_check_ip(const chk_gate_check* c) CHK_NOEXCEPT;

/* ---- The verdict's numbers for counters and logs ------------------------- */

/* The host's resource that ran out, for an overload verdict
 * (gate::OverloadReason's numbers): chk_gate_check_overload_reason. */
#define CHK_GATE_OVERLOAD_NONE 0
#define CHK_GATE_OVERLOAD_IN_FLIGHT 1     /* exchanges in flight at their bound */
#define CHK_GATE_OVERLOAD_REQUEST_BYTES 2 /* bytes held by requests at their bound */
#define CHK_GATE_OVERLOAD_NO_CONNECTION 3 /* no free connection for the exchange */
#define CHK_GATE_OVERLOAD_NO_MEMORY 4     /* an allocation failed */
/* A CHK_GATE_OVERLOAD_* with CHK_GATE_OVERLOAD; 0 for any other verdict and
 * before one. */
CHK_API int chk_gate_check_overload_reason(const chk_gate_check* c) CHK_NOEXCEPT;
/* "in_flight", "request_bytes", "no_connection", "no_memory"; empty for
 * CHK_GATE_OVERLOAD_NONE and numbers outside; static. */
CHK_API chk_text chk_gate_overload_reason_name(int reason) CHK_NOEXCEPT;
/* Daemon headers and the daemon's real address left out of the verdict for
 * bytes HTTP forbids; 0 before a verdict. */
CHK_API size_t chk_gate_check_dropped(const chk_gate_check* c) CHK_NOEXCEPT;
/* With CHK_GATE_CAUSE_EXCHANGE the system's error number of the failure, as
 * in <chk/client.h>'s table (ECONNREFUSED for a refused dial...), 0 where the
 * failure has none; 0 for any other verdict and before one. */
CHK_API int chk_gate_check_errno(const chk_gate_check* c) CHK_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* CHK_GATE_H_ */
