/*
 * ngx_http_chk_module: the verdict daemon's answer inside nginx's own event
 * loop. A rewrite-phase handler, run before the rewrite module's (so that a
 * location's `return` and `rewrite ... redirect` answer only those let go),
 * starts one non-blocking exchange per main request, waits for its socket and
 * deadline on the worker's loop, and acts on the
 * verdict that the decision core (<chk/gate.h>) makes of the answer: allow
 * declines to the next handler with the upstream headers set, deny and
 * fail-closed finalize with their status, page and redirect are sent whole.
 *
 * The exchange's socket belongs to the client library, which closes it inside
 * the call that ends the exchange. So the connection object that gives it
 * events here is registered once and, when a call has ended the exchange,
 * forgotten without a system call on the descriptor and freed with
 * ngx_free_connection, never ngx_close_connection.
 */

#include <chk/gate.h>
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

#include "ngx_http_chk_cache.h"
#include "ngx_http_chk_metrics.h"

/* The directives that become keys of the core's configuration, one slot each;
 * a level that sets a directive replaces what it inherits. */
enum {
  CHK_SLOT_SOCKET,
  CHK_SLOT_TIMEOUT,
  CHK_SLOT_FAIL_MODE,
  CHK_SLOT_CLOSED_STATUS,
  CHK_SLOT_TRUSTED,
  CHK_SLOT_EXEMPT,
  CHK_SLOT_ADDRESS_HEADER,
  CHK_SLOT_UID_COOKIE,
  CHK_SLOT_UID_ARG,
  CHK_SLOT_CAPTCHA_COOKIE,
  CHK_SLOT_CAPTCHA_ARG,
  CHK_SLOT_FORWARD,
  CHK_SLOT_ACTION,
  CHK_SLOT_ACT_ON_FAIL,
  CHK_SLOT_PAGE_TYPE,
  CHK_SLOT_REAL_IP_OUT,
  CHK_SLOT_DAEMON_HEADER,
  CHK_SLOT_FAIL_MARKER,
  CHK_SLOT_OVERLOAD_STATUS,
  CHK_SLOT_REDIRECT_STATUS,
  CHK_SLOT_REAL_IP_TO,
  CHK_SLOT_DAEMON_HEADERS_TO,
  CHK_SLOT_TRUST_LOOPBACK,
  CHK_SLOT_TRUST_UNIX,
  CHK_SLOT_CACHE_TTL,
  CHK_SLOT_CACHE_STALE,
  CHK_SLOT_CACHE_ACTIONS,
  CHK_SLOT_CACHE_MAX_BYTES,
  CHK_SLOTS
};

/* The core's key of each slot, in the order they are applied; a directive is
 * "chk_" and its key, but for the few named before that rule (see
 * ngx_http_chk_module(5)). */
/* One key a line, so that a new key is a line of its own. */
/* clang-format off */
static const char* ngx_http_chk_keys[CHK_SLOTS] = {"socket",
                                                   "timeout_ms",
                                                   "fail_mode",
                                                   "closed_status",
                                                   "trusted_networks",
                                                   "exempt_networks",
                                                   "address_headers",
                                                   "uid_cookie",
                                                   "uid_query",
                                                   "captcha_cookie",
                                                   "captcha_query",
                                                   "forward_headers",
                                                   "actions",
                                                   "act_on_fail_status",
                                                   "page_content_type",
                                                   "daemon_ip_header",
                                                   "daemon_headers",
                                                   "fail_open_marker",
                                                   "overload_status",
                                                   "redirect_status",
                                                   "daemon_ip_to",
                                                   "daemon_headers_to",
                                                   "trust_loopback",
                                                   "trust_unix",
                                                   "cache_ttl_ms",
                                                   "cache_stale_age_ms",
                                                   "cache_actions",
                                                   "cache_max_bytes"};
/* clang-format on */

/* The worker's memory of refusals: a visitor the daemon refused a short while
 * ago is refused again while the daemon fails, never let in by the failure
 * policy. The core's defaults (10 minutes, 4 MiB). */
#define CHK_REFUSAL_AGE CHK_GATE_DEFAULT_REFUSAL_AGE_MS
#define CHK_REFUSAL_SIZE CHK_GATE_DEFAULT_REFUSAL_BYTES

typedef struct {
  ngx_msec_t refusal_age; /* 0: off; NGX_CONF_UNSET_MSEC: the default */
  size_t refusal_size;
  ngx_shm_zone_t* metrics;    /* the counters of every worker */
  ngx_shm_zone_t* cache_zone; /* chk_cache_zone; NULL: no cache */
} ngx_http_chk_main_conf_t;

typedef struct {
  ngx_flag_t enable;
  /* chk with variables: decided per request (ngx_http_chk_wanted) */
  ngx_http_complex_value_t* when;
  ngx_int_t overload_status;    /* the module's own, when no check can answer */
  ngx_array_t* slot[CHK_SLOTS]; /* of ngx_str_t; NULL: inherited */
  chk_gate_config* cfg;         /* the merged, checked configuration */
  ngx_array_t* upstream;        /* of ngx_str_t: names a verdict may set */
  ngx_str_t file;               /* where this level's first key was set, */
  ngx_uint_t line;              /* for the rules that span several keys */
} ngx_http_chk_loc_conf_t;

/* One request's check. It lives in the request's pool and is found again after
 * an internal redirect (which clears module contexts) through the pool's
 * cleanup, as the realip module finds its own. */
typedef struct {
  ngx_http_request_t* request;
  chk_gate_check* check;
  ngx_connection_t* conn; /* while the exchange is in flight */
  uint64_t started;       /* when the exchange began, for its latency */
  ngx_uint_t hash;        /* of the check's cache key, made once */
  unsigned pending : 1;
  unsigned done : 1;
  unsigned applied : 1;
  unsigned overload_noted : 1; /* the module's own overload, written where it happened */
  unsigned leading : 1;        /* in the worker's table of misses in flight */
  unsigned waiting : 1;        /* on a leader's list, for its verdict */
  ngx_queue_t flight;          /* leading: the table's bucket */
  ngx_queue_t waiters;         /* leading: the requests waiting for it */
  ngx_queue_t wait;            /* waiting: the leader's list */
} ngx_http_chk_ctx_t;

static ngx_int_t ngx_http_chk_init(ngx_conf_t* cf);
static ngx_int_t ngx_http_chk_add_variables(ngx_conf_t* cf);
static void* ngx_http_chk_create_loc_conf(ngx_conf_t* cf);
static char* ngx_http_chk_merge_loc_conf(ngx_conf_t* cf, void* parent, void* child);
static char* ngx_http_chk_set_slot(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_chk_set_enable(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_chk_set_timeout(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_chk_set_fail(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_chk_set_action(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_chk_set_overload(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static char* ngx_http_chk_set_refusals(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);
static void* ngx_http_chk_create_main_conf(ngx_conf_t* cf);
static ngx_int_t ngx_http_chk_init_process(ngx_cycle_t* cycle);
static ngx_int_t ngx_http_chk_variable(ngx_http_request_t* r, ngx_http_variable_value_t* v,
                                       uintptr_t data);
static void ngx_http_chk_event(ngx_event_t* ev);
static void ngx_http_chk_cleanup(void* data);
static void ngx_http_chk_exit_process(ngx_cycle_t* cycle);
static void ngx_http_chk_cache_after(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx);
static void ngx_http_chk_flight_end(ngx_http_chk_ctx_t* ctx, const u_char* entry, int n);

/* How a slot's directive fills it: each argument an element (a list), or one
 * value where "off" means none. */
#define CHK_ARGS_LIST 1
#define CHK_ARGS_OFF 2
/* An older name of the slot's directive, still read for one release. */
#define CHK_ARGS_OLD 4

typedef struct {
  ngx_uint_t slot;
  ngx_uint_t how;
} ngx_http_chk_slot_post_t;

#define CHK_POST(name, slot, how) static ngx_http_chk_slot_post_t name = {slot, how}

CHK_POST(chk_post_socket, CHK_SLOT_SOCKET, 0);
CHK_POST(chk_post_trusted, CHK_SLOT_TRUSTED, CHK_ARGS_LIST);
CHK_POST(chk_post_exempt, CHK_SLOT_EXEMPT, CHK_ARGS_LIST);
CHK_POST(chk_post_address, CHK_SLOT_ADDRESS_HEADER, CHK_ARGS_LIST);
CHK_POST(chk_post_uid_cookie, CHK_SLOT_UID_COOKIE, CHK_ARGS_OFF);
CHK_POST(chk_post_uid_arg, CHK_SLOT_UID_ARG, CHK_ARGS_OFF);
CHK_POST(chk_post_captcha_cookie, CHK_SLOT_CAPTCHA_COOKIE, CHK_ARGS_OFF);
CHK_POST(chk_post_captcha_arg, CHK_SLOT_CAPTCHA_ARG, CHK_ARGS_OFF);
CHK_POST(chk_post_forward, CHK_SLOT_FORWARD, CHK_ARGS_LIST);
CHK_POST(chk_post_act_on_fail, CHK_SLOT_ACT_ON_FAIL, 0);
CHK_POST(chk_post_page_type, CHK_SLOT_PAGE_TYPE, 0);
CHK_POST(chk_post_real_ip_out, CHK_SLOT_REAL_IP_OUT, CHK_ARGS_OFF);
CHK_POST(chk_post_real_ip_out_old, CHK_SLOT_REAL_IP_OUT, CHK_ARGS_OFF | CHK_ARGS_OLD);
CHK_POST(chk_post_daemon_header, CHK_SLOT_DAEMON_HEADER, CHK_ARGS_LIST);
CHK_POST(chk_post_fail_marker, CHK_SLOT_FAIL_MARKER, 0);
CHK_POST(chk_post_redirect_status, CHK_SLOT_REDIRECT_STATUS, 0);
CHK_POST(chk_post_real_ip_to, CHK_SLOT_REAL_IP_TO, CHK_ARGS_LIST);
CHK_POST(chk_post_daemon_headers_to, CHK_SLOT_DAEMON_HEADERS_TO, CHK_ARGS_LIST);
CHK_POST(chk_post_trust_loopback, CHK_SLOT_TRUST_LOOPBACK, 0);
CHK_POST(chk_post_trust_unix, CHK_SLOT_TRUST_UNIX, 0);
CHK_POST(chk_post_cache_ttl, CHK_SLOT_CACHE_TTL, 0);
CHK_POST(chk_post_cache_stale, CHK_SLOT_CACHE_STALE, 0);
CHK_POST(chk_post_cache_actions, CHK_SLOT_CACHE_ACTIONS, CHK_ARGS_LIST);
CHK_POST(chk_post_cache_max_bytes, CHK_SLOT_CACHE_MAX_BYTES, 0);

#define CHK_CONF (NGX_HTTP_MAIN_CONF | NGX_HTTP_SRV_CONF | NGX_HTTP_LOC_CONF)

static ngx_command_t ngx_http_chk_commands[] = {

    {ngx_string("chk"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_enable,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {ngx_string("chk_socket"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_socket},

    {ngx_string("chk_timeout"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_timeout,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {ngx_string("chk_fail"), CHK_CONF | NGX_CONF_TAKE12, ngx_http_chk_set_fail,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {ngx_string("chk_trusted_proxies"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_trusted},

    {ngx_string("chk_exempt_networks"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_exempt},

    {ngx_string("chk_real_ip_header"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_address},

    {ngx_string("chk_uid_cookie"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_uid_cookie},

    {ngx_string("chk_uid_arg"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_uid_arg},

    {ngx_string("chk_captcha_cookie"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_captcha_cookie},

    {ngx_string("chk_captcha_arg"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_captcha_arg},

    {ngx_string("chk_forward_headers"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_forward},

    {ngx_string("chk_action"), CHK_CONF | NGX_CONF_2MORE, ngx_http_chk_set_action,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {ngx_string("chk_act_on_fail_status"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_act_on_fail},

    {ngx_string("chk_page_content_type"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_page_type},

    {ngx_string("chk_daemon_ip_header"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_real_ip_out},

    {ngx_string("chk_upstream_real_ip_header"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_real_ip_out_old},

    {ngx_string("chk_daemon_headers"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_daemon_header},

    {ngx_string("chk_fail_open_header"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_fail_marker},

    {ngx_string("chk_overload_status"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_overload,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {ngx_string("chk_redirect_status"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_redirect_status},

    {ngx_string("chk_daemon_ip_to"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_real_ip_to},

    {ngx_string("chk_daemon_headers_to"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_daemon_headers_to},

    {ngx_string("chk_trust_loopback"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_trust_loopback},

    {ngx_string("chk_trust_unix"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_trust_unix},

    {ngx_string("chk_refusal_memory"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE12,
     ngx_http_chk_set_refusals, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL},

    {ngx_string("chk_metrics"), NGX_HTTP_LOC_CONF | NGX_CONF_NOARGS, ngx_http_chk_metrics_directive,
     NGX_HTTP_LOC_CONF_OFFSET, 0, NULL},

    {ngx_string("chk_cache_zone"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE2,
     ngx_http_chk_cache_zone_directive, NGX_HTTP_MAIN_CONF_OFFSET,
     offsetof(ngx_http_chk_main_conf_t, cache_zone), NULL},

    {ngx_string("chk_cache_ttl_ms"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_cache_ttl},

    {ngx_string("chk_cache_stale_age_ms"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_cache_stale},

    {ngx_string("chk_cache_actions"), CHK_CONF | NGX_CONF_1MORE, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_cache_actions},

    {ngx_string("chk_cache_max_bytes"), CHK_CONF | NGX_CONF_TAKE1, ngx_http_chk_set_slot,
     NGX_HTTP_LOC_CONF_OFFSET, 0, &chk_post_cache_max_bytes},

    ngx_null_command};

static ngx_http_module_t ngx_http_chk_module_ctx = {
    ngx_http_chk_add_variables, /* preconfiguration */
    ngx_http_chk_init,          /* postconfiguration */

    ngx_http_chk_create_main_conf, /* create main configuration */
    NULL,                          /* init main configuration */

    NULL, /* create server configuration */
    NULL, /* merge server configuration */

    ngx_http_chk_create_loc_conf, /* create location configuration */
    ngx_http_chk_merge_loc_conf   /* merge location configuration */
};

ngx_module_t ngx_http_chk_module = {NGX_MODULE_V1,
                                    &ngx_http_chk_module_ctx,  /* module context */
                                    ngx_http_chk_commands,     /* module directives */
                                    NGX_HTTP_MODULE,           /* module type */
                                    NULL,                      /* init master */
                                    NULL,                      /* init module */
                                    ngx_http_chk_init_process, /* init process */
                                    NULL,                      /* init thread */
                                    NULL,                      /* exit thread */
                                    ngx_http_chk_exit_process, /* exit process */
                                    NULL,                      /* exit master */
                                    NGX_MODULE_V1_PADDING};

/* The variables, by what they show. */
enum {
  CHK_VAR_ACTION,
  CHK_VAR_STATUS,
  CHK_VAR_REAL_IP,
  CHK_VAR_FAILURE,
  CHK_VAR_OUTCOME,
  CHK_VAR_FIELDS_CUT
};

static ngx_http_variable_t ngx_http_chk_vars[] = {

    {ngx_string("chk_action"), NULL, ngx_http_chk_variable, CHK_VAR_ACTION,
     NGX_HTTP_VAR_NOCACHEABLE, 0},

    {ngx_string("chk_status"), NULL, ngx_http_chk_variable, CHK_VAR_STATUS,
     NGX_HTTP_VAR_NOCACHEABLE, 0},

    {ngx_string("chk_real_ip"), NULL, ngx_http_chk_variable, CHK_VAR_REAL_IP,
     NGX_HTTP_VAR_NOCACHEABLE, 0},

    {ngx_string("chk_failure"), NULL, ngx_http_chk_variable, CHK_VAR_FAILURE,
     NGX_HTTP_VAR_NOCACHEABLE, 0},

    {ngx_string("chk_outcome"), NULL, ngx_http_chk_variable, CHK_VAR_OUTCOME,
     NGX_HTTP_VAR_NOCACHEABLE, 0},

    {ngx_string("chk_fields_cut"), NULL, ngx_http_chk_variable, CHK_VAR_FIELDS_CUT,
     NGX_HTTP_VAR_NOCACHEABLE, 0},

    ngx_http_null_variable};

/* ---- Configuration ------------------------------------------------------ */

static void* ngx_http_chk_create_loc_conf(ngx_conf_t* cf) {
  ngx_http_chk_loc_conf_t* conf;

  conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_chk_loc_conf_t));
  if (conf == NULL) {
    return NULL;
  }

  conf->enable = NGX_CONF_UNSET;
  conf->overload_status = NGX_CONF_UNSET;

  return conf;
}

static void* ngx_http_chk_create_main_conf(ngx_conf_t* cf) {
  ngx_http_chk_main_conf_t* conf;

  conf = ngx_pcalloc(cf->pool, sizeof(ngx_http_chk_main_conf_t));
  if (conf == NULL) {
    return NULL;
  }

  conf->refusal_age = NGX_CONF_UNSET_MSEC;
  conf->refusal_size = CHK_REFUSAL_SIZE;

  return conf;
}

/* Checks one value of a slot's key through the core's key table, so that a bad
 * value is reported at its own directive's file and line (as realip and
 * limit_req report theirs), named as the directive. */
static char* ngx_http_chk_check_value(ngx_conf_t* cf, ngx_command_t* cmd, ngx_uint_t slot,
                                      ngx_str_t* value) {
  size_t klen;
  chk_text t;
  const char* key;
  chk_gate_config* scratch;

  key = ngx_http_chk_keys[slot];
  klen = ngx_strlen(key);

  scratch = chk_gate_config_new();
  if (scratch == NULL) {
    return NGX_CONF_ERROR;
  }

  if (chk_gate_config_set(scratch, key, klen, (const char*)value->data, value->len) == CHK_OK) {
    chk_gate_config_free(scratch);
    return NGX_CONF_OK;
  }

  /* "key: reason": the directive names the key already. */
  t = chk_gate_config_error(scratch);
  if (t.len > klen + 2 && ngx_strncmp(t.ptr, key, klen) == 0 && t.ptr[klen] == ':') {
    t.ptr += klen + 2;
    t.len -= klen + 2;
  }
  ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "\"%V\" directive is invalid: %*s", &cmd->name, t.len,
                     t.ptr);
  chk_gate_config_free(scratch);
  return NGX_CONF_ERROR;
}

static ngx_str_t* ngx_http_chk_slot_push(ngx_conf_t* cf, ngx_http_chk_loc_conf_t* conf,
                                         ngx_uint_t slot) {
  if (conf->file.data == NULL && cf->conf_file != NULL) {
    conf->file = cf->conf_file->file.name;
    conf->line = cf->conf_file->line;
  }

  if (conf->slot[slot] == NULL) {
    conf->slot[slot] = ngx_array_create(cf->pool, 2, sizeof(ngx_str_t));
    if (conf->slot[slot] == NULL) {
      return NULL;
    }
  }

  return ngx_array_push(conf->slot[slot]);
}

static char* ngx_http_chk_set_slot(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_chk_loc_conf_t* lcf = conf;
  ngx_http_chk_slot_post_t* post = cmd->post;

  ngx_str_t *value, *s;
  ngx_uint_t i;

  value = cf->args->elts;

  if (!(post->how & CHK_ARGS_LIST) && lcf->slot[post->slot] != NULL) {
    return "is duplicate";
  }

  if (post->how & CHK_ARGS_OLD) {
    ngx_conf_log_error(NGX_LOG_WARN, cf, 0,
                       "\"%V\" is an older name of \"chk_%s\", read as it for one release",
                       &cmd->name, ngx_http_chk_keys[post->slot]);
  }

  for (i = 1; i < cf->args->nelts; i++) {
    s = ngx_http_chk_slot_push(cf, lcf, post->slot);
    if (s == NULL) {
      return NGX_CONF_ERROR;
    }

    *s = value[i];

    if ((post->how & CHK_ARGS_OFF) && value[i].len == 3 &&
        ngx_strncmp(value[i].data, "off", 3) == 0) {
      ngx_str_null(s);
    }

    if (ngx_http_chk_check_value(cf, cmd, post->slot, s) != NGX_CONF_OK) {
      return NGX_CONF_ERROR;
    }
  }

  return NGX_CONF_OK;
}

/* chk on | off | VALUE: on and off as nginx's flags read them; anything with
 * variables (geo, map, $arg_...) decides per request (ngx_http_chk_wanted). */
static char* ngx_http_chk_set_enable(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_chk_loc_conf_t* lcf = conf;

  ngx_str_t* value;
  ngx_http_compile_complex_value_t ccv;

  if (lcf->enable != NGX_CONF_UNSET) {
    return "is duplicate";
  }

  value = cf->args->elts;

  if (ngx_strcasecmp(value[1].data, (u_char*)"on") == 0) {
    lcf->enable = 1;
    return NGX_CONF_OK;
  }

  if (ngx_strcasecmp(value[1].data, (u_char*)"off") == 0) {
    lcf->enable = 0;
    return NGX_CONF_OK;
  }

  /* A fixed text other than on and off is a slip, refused here rather than
   * read at every request. */
  if (ngx_http_script_variables_count(&value[1]) == 0) {
    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                       "invalid value \"%V\" in \"%V\" directive, it must be \"on\", \"off\" "
                       "or a value with variables",
                       &value[1], &cmd->name);
    return NGX_CONF_ERROR;
  }

  lcf->when = ngx_palloc(cf->pool, sizeof(ngx_http_complex_value_t));
  if (lcf->when == NULL) {
    return NGX_CONF_ERROR;
  }

  ngx_memzero(&ccv, sizeof(ngx_http_compile_complex_value_t));
  ccv.cf = cf;
  ccv.value = &value[1];
  ccv.complex_value = lcf->when;

  if (ngx_http_compile_complex_value(&ccv) != NGX_OK) {
    return NGX_CONF_ERROR;
  }

  lcf->enable = 1;
  return NGX_CONF_OK;
}

static char* ngx_http_chk_set_timeout(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_chk_loc_conf_t* lcf = conf;

  ngx_str_t *value, *s;
  ngx_msec_t ms;

  if (lcf->slot[CHK_SLOT_TIMEOUT] != NULL) {
    return "is duplicate";
  }

  value = cf->args->elts;
  ms = ngx_parse_time(&value[1], 0);
  if (ms == (ngx_msec_t)NGX_ERROR || ms == 0 || ms > NGX_MAX_INT32_VALUE) {
    return "is invalid: want a time from 1ms to 24d";
  }

  s = ngx_http_chk_slot_push(cf, lcf, CHK_SLOT_TIMEOUT);
  if (s == NULL) {
    return NGX_CONF_ERROR;
  }

  s->data = ngx_pnalloc(cf->pool, NGX_INT_T_LEN);
  if (s->data == NULL) {
    return NGX_CONF_ERROR;
  }
  s->len = ngx_sprintf(s->data, "%M", ms) - s->data;

  return ngx_http_chk_check_value(cf, cmd, CHK_SLOT_TIMEOUT, s);
}

/* chk_fail open | closed [STATUS] */
static char* ngx_http_chk_set_fail(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_chk_loc_conf_t* lcf = conf;

  ngx_str_t *value, *s;

  if (lcf->slot[CHK_SLOT_FAIL_MODE] != NULL) {
    return "is duplicate";
  }

  value = cf->args->elts;

  if (cf->args->nelts == 3 &&
      !(value[1].len == 6 && ngx_strncmp(value[1].data, "closed", 6) == 0)) {
    return "takes a status only with \"closed\"";
  }

  s = ngx_http_chk_slot_push(cf, lcf, CHK_SLOT_FAIL_MODE);
  if (s == NULL) {
    return NGX_CONF_ERROR;
  }
  *s = value[1];
  if (ngx_http_chk_check_value(cf, cmd, CHK_SLOT_FAIL_MODE, s) != NGX_CONF_OK) {
    return NGX_CONF_ERROR;
  }

  if (cf->args->nelts == 3) {
    s = ngx_http_chk_slot_push(cf, lcf, CHK_SLOT_CLOSED_STATUS);
    if (s == NULL) {
      return NGX_CONF_ERROR;
    }
    *s = value[2];
    return ngx_http_chk_check_value(cf, cmd, CHK_SLOT_CLOSED_STATUS, s);
  }

  return NGX_CONF_OK;
}

/* chk_action NAME BEHAVIOUR [STATUS] [splashscreen|captchapage] [nofollow]:
 * one rule, its words joined as the core reads them. */
static char* ngx_http_chk_set_action(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_chk_loc_conf_t* lcf = conf;

  u_char* p;
  size_t len;
  ngx_str_t *value, *s;
  ngx_uint_t i;

  value = cf->args->elts;

  len = 0;
  for (i = 1; i < cf->args->nelts; i++) {
    len += value[i].len + 1;
  }

  s = ngx_http_chk_slot_push(cf, lcf, CHK_SLOT_ACTION);
  if (s == NULL) {
    return NGX_CONF_ERROR;
  }

  s->data = ngx_pnalloc(cf->pool, len);
  if (s->data == NULL) {
    return NGX_CONF_ERROR;
  }

  p = s->data;
  for (i = 1; i < cf->args->nelts; i++) {
    if (i > 1) {
      *p++ = ' ';
    }
    p = ngx_cpymem(p, value[i].data, value[i].len);
  }
  s->len = p - s->data;

  return ngx_http_chk_check_value(cf, cmd, CHK_SLOT_ACTION, s);
}

/* chk_overload_status STATUS: the core checks the range; the module keeps the
 * number for what it must refuse on its own, before a check can answer. */
static char* ngx_http_chk_set_overload(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_chk_loc_conf_t* lcf = conf;

  ngx_int_t status;
  ngx_str_t *value, *s;

  if (lcf->slot[CHK_SLOT_OVERLOAD_STATUS] != NULL) {
    return "is duplicate";
  }

  value = cf->args->elts;

  s = ngx_http_chk_slot_push(cf, lcf, CHK_SLOT_OVERLOAD_STATUS);
  if (s == NULL) {
    return NGX_CONF_ERROR;
  }
  *s = value[1];
  if (ngx_http_chk_check_value(cf, cmd, CHK_SLOT_OVERLOAD_STATUS, s) != NGX_CONF_OK) {
    return NGX_CONF_ERROR;
  }
  status = ngx_atoi(value[1].data, value[1].len);
  lcf->overload_status = status;

  return NGX_CONF_OK;
}

/* chk_refusal_memory AGE SIZE | off */
static char* ngx_http_chk_set_refusals(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_chk_main_conf_t* mcf = conf;

  ssize_t size;
  ngx_str_t* value;
  ngx_msec_t age;

  if (mcf->refusal_age != NGX_CONF_UNSET_MSEC) {
    return "is duplicate";
  }

  value = cf->args->elts;

  if (cf->args->nelts == 2) {
    if (value[1].len == 3 && ngx_strncmp(value[1].data, "off", 3) == 0) {
      mcf->refusal_age = 0;
      return NGX_CONF_OK;
    }
    return "takes an age and a size, or \"off\"";
  }

  age = ngx_parse_time(&value[1], 0);
  if (age == (ngx_msec_t)NGX_ERROR || age == 0 || age > NGX_MAX_INT32_VALUE) {
    return "is invalid: want an age from 1ms to 24d (or \"off\")";
  }

  size = ngx_parse_size(&value[2]);
  if (size == NGX_ERROR || size == 0) {
    return "is invalid: want a size above 0 (or \"off\")";
  }

  mcf->refusal_age = age;
  mcf->refusal_size = (size_t)size;

  return NGX_CONF_OK;
}

static void ngx_http_chk_free_config(void* data) { chk_gate_config_free(data); }

static char* ngx_http_chk_merge_loc_conf(ngx_conf_t* cf, void* parent, void* child) {
  ngx_http_chk_loc_conf_t* prev = parent;
  ngx_http_chk_loc_conf_t* conf = child;

  chk_text t;
  ngx_str_t *v, *name;
  ngx_uint_t i, k, own;
  chk_gate_config* cfg;
  ngx_pool_cleanup_t* cln;
  ngx_http_chk_main_conf_t* mcf;

  /* The switch and its value go together: a level that sets neither has the
   * enclosing level's. */
  if (conf->enable == NGX_CONF_UNSET) {
    conf->when = prev->when;
  }
  ngx_conf_merge_value(conf->enable, prev->enable, 0);
  ngx_conf_merge_value(conf->overload_status, prev->overload_status, NGX_HTTP_SERVICE_UNAVAILABLE);

  own = 0;
  for (k = 0; k < CHK_SLOTS; k++) {
    if (conf->slot[k] == NULL) {
      conf->slot[k] = prev->slot[k];
    } else {
      own = 1;
    }
  }

  /* A level that sets nothing of its own shares the enclosing level's
   * configuration: a server's many locations need one. */
  if (!own && prev->cfg != NULL) {
    conf->cfg = prev->cfg;
    conf->upstream = prev->upstream;
    return NGX_CONF_OK;
  }

  /* Each level's configuration is built and checked here, so that a bad
   * value stops nginx at start or reload, never at the first request. A
   * level that nobody enables still gets one: a location inside it may. */
  cfg = chk_gate_config_new();
  if (cfg == NULL) {
    return NGX_CONF_ERROR;
  }

  cln = ngx_pool_cleanup_add(cf->pool, 0);
  if (cln == NULL) {
    chk_gate_config_free(cfg);
    return NGX_CONF_ERROR;
  }
  cln->handler = ngx_http_chk_free_config;
  cln->data = cfg;

  for (k = 0; k < CHK_SLOTS; k++) {
    if (conf->slot[k] == NULL) {
      continue;
    }

    v = conf->slot[k]->elts;
    for (i = 0; i < conf->slot[k]->nelts; i++) {
      if (chk_gate_config_set(cfg, ngx_http_chk_keys[k], ngx_strlen(ngx_http_chk_keys[k]),
                              (const char*)v[i].data, v[i].len) != CHK_OK) {
        t = chk_gate_config_error(cfg);
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "chk: %*s", t.len, t.ptr);
        return NGX_CONF_ERROR;
      }
    }
  }

  /* The rules that span several keys (a fail-closed status that equals a
   * deny's, a redirect status that is no redirect): named at the level that
   * set this configuration's first key, or the inherited one's. */
  if (chk_gate_config_check(cfg) != CHK_OK) {
    t = chk_gate_config_error(cfg);
    if (conf->file.data == NULL) {
      conf->file = prev->file;
      conf->line = prev->line;
    }
    if (conf->file.data != NULL) {
      ngx_log_error(NGX_LOG_EMERG, cf->log, 0, "chk: %*s in %V:%ui", t.len, t.ptr, &conf->file,
                    conf->line);
    } else {
      ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "chk: %*s", t.len, t.ptr);
    }
    return NGX_CONF_ERROR;
  }

  /* A cache without its zone would be silently off: refused, where it was set. */
  mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_chk_module);
  if (chk_gate_config_cache_on(cfg) && mcf->cache_zone == NULL) {
    if (conf->file.data == NULL) {
      conf->file = prev->file;
      conf->line = prev->line;
    }
    if (conf->file.data != NULL) {
      ngx_log_error(NGX_LOG_EMERG, cf->log, 0,
                    "chk: the verdict cache is on, but no chk_cache_zone is set in %V:%ui",
                    &conf->file, conf->line);
    } else {
      ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                         "chk: the verdict cache is on, but no chk_cache_zone is set");
    }
    return NGX_CONF_ERROR;
  }

  conf->upstream = ngx_array_create(cf->pool, 4, sizeof(ngx_str_t));
  if (conf->upstream == NULL) {
    return NGX_CONF_ERROR;
  }

  for (i = 0; i < chk_gate_config_upstream_header_count(cfg); i++) {
    t = chk_gate_config_upstream_header(cfg, i);
    name = ngx_array_push(conf->upstream);
    if (name == NULL) {
      return NGX_CONF_ERROR;
    }
    name->data = (u_char*)t.ptr;
    name->len = t.len;
  }

  conf->cfg = cfg;

  return NGX_CONF_OK;
}

/* ---- Finding a request's check ------------------------------------------ */

static ngx_http_chk_ctx_t* ngx_http_chk_get_ctx(ngx_http_request_t* r) {
  ngx_http_chk_ctx_t* ctx;
  ngx_pool_cleanup_t* cln;

  ctx = ngx_http_get_module_ctx(r, ngx_http_chk_module);
  if (ctx != NULL || !(r->internal || r->filter_finalize)) {
    return ctx;
  }

  /* An internal redirect cleared the context; the cleanup still holds it. */
  for (cln = r->pool->cleanup; cln; cln = cln->next) {
    if (cln->handler == ngx_http_chk_cleanup) {
      ctx = cln->data;
      ngx_http_set_ctx(r, ctx, ngx_http_chk_module);
      return ctx;
    }
  }

  return NULL;
}

/* ---- The exchange's descriptor on nginx's loop -------------------------- */

/* Like ngx_close_connection without its close: the library has closed the
 * socket already (or is about to, in the same call), and the close took it out
 * of the epoll set. No epoll_ctl: NGX_CLOSE_EVENT tells the event module so. */
static void ngx_http_chk_forget(ngx_connection_t* c) {
  if (c->read->timer_set) {
    ngx_del_timer(c->read);
  }

  if (c->write->timer_set) {
    ngx_del_timer(c->write);
  }

  if (ngx_del_conn) {
    ngx_del_conn(c, NGX_CLOSE_EVENT);
  }

  if (c->read->posted) {
    ngx_delete_posted_event(c->read);
  }

  if (c->write->posted) {
    ngx_delete_posted_event(c->write);
  }

  c->read->closed = 1;
  c->write->closed = 1;

  ngx_free_connection(c);

  /* Marks events of this descriptor that epoll gave in the same batch as
   * stale. */
  c->fd = (ngx_socket_t)-1;
}

/* After a call that left the exchange in flight: its deadline. Its events
 * need nothing: the descriptor is registered for both, edge-triggered. */
static void ngx_http_chk_wait(ngx_http_chk_ctx_t* ctx) {
  int64_t ms;

  /* nginx's timers run on its cached clock and may fire a little early:
   * the library then finds its deadline not passed yet, and the timer is
   * set again for what is left. */
  ms = chk_gate_check_timeout_ms(ctx->check);
  ctx->conn->read->timedout = 0;
  ngx_add_timer(ctx->conn->read, (ngx_msec_t)(ms > 0 ? ms : 1));
}

/* Wraps the exchange's descriptor in a connection object and registers it
 * once, for both directions, as the library's descriptor contract has it for
 * loops that keep registrations. The archive's nginx has epoll alone on Linux,
 * which registers connections so; an event module that cannot (none built in
 * here) gives NGX_ERROR. NGX_ERROR (no free worker connection, mostly) leaves
 * nothing registered: the caller ends the exchange as overload. */
static ngx_int_t ngx_http_chk_register(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx) {
  ngx_connection_t* c;

  c = ngx_get_connection(chk_gate_check_fd(ctx->check), r->connection->log);
  if (c == NULL) {
    return NGX_ERROR;
  }

  c->data = ctx;
  c->log = r->connection->log;
  c->read->log = c->log;
  c->write->log = c->log;
  c->read->handler = ngx_http_chk_event;
  c->write->handler = ngx_http_chk_event;
  ctx->conn = c;

  if (ngx_add_conn == NULL || ngx_add_conn(c) != NGX_OK) {
    /* Nothing was closed: forget what was registered, the caller cancels. */
    ngx_http_chk_forget(c);
    ctx->conn = NULL;
    return NGX_ERROR;
  }

  ngx_http_chk_wait(ctx);
  return NGX_OK;
}

/* ---- Acting on the verdict ---------------------------------------------- */

static ngx_int_t ngx_http_chk_is_upstream_name(ngx_http_chk_loc_conf_t* lcf, ngx_str_t* key) {
  ngx_str_t* names;
  ngx_uint_t i;

  names = lcf->upstream->elts;
  for (i = 0; i < lcf->upstream->nelts; i++) {
    if (names[i].len == key->len && ngx_strncasecmp(names[i].data, key->data, key->len) == 0) {
      return 1;
    }
  }

  return 0;
}

static ngx_int_t ngx_http_chk_set_elt(ngx_pool_t* pool, ngx_table_elt_t* h, chk_text name,
                                      chk_text value) {
  h->key.len = name.len;
  h->key.data = ngx_pnalloc(pool, name.len + value.len + name.len);
  if (h->key.data == NULL) {
    return NGX_ERROR;
  }

  ngx_memcpy(h->key.data, name.ptr, name.len);
  h->value.len = value.len;
  h->value.data = h->key.data + name.len;
  ngx_memcpy(h->value.data, value.ptr, value.len);
  h->lowcase_key = h->value.data + value.len;
  h->hash = ngx_hash_strlow(h->lowcase_key, h->key.data, h->key.len);

  return NGX_OK;
}

/* The allow: a visitor's copies of every header that a verdict may set go, the
 * verdict's headers come. The list is built anew, since an ngx_list_t cannot
 * lose elements; the known-header pointers of headers_in keep pointing at the
 * old elements, which live as long as the request and are left unchanged. */
static ngx_int_t ngx_http_chk_allow(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx,
                                    ngx_http_chk_loc_conf_t* lcf) {
  size_t i, n, count;
  ngx_list_t old;
  ngx_list_part_t* part;
  ngx_table_elt_t *h, *nh;

  n = chk_gate_check_header_count(ctx->check);

  count = n;
  for (part = &r->headers_in.headers.part; part; part = part->next) {
    count += part->nelts;
  }

  /* Built in place: a list's `last` points into the list itself, so a copied
   * ngx_list_t would point at the copy's origin. The old parts are walked from
   * a copy of the head, which is all that the walk reads. */
  old = r->headers_in.headers;
  if (ngx_list_init(&r->headers_in.headers, r->pool, count ? count : 1, sizeof(ngx_table_elt_t)) !=
      NGX_OK) {
    return NGX_ERROR;
  }

  for (part = &old.part; part; part = part->next) {
    h = part->elts;
    for (i = 0; i < part->nelts; i++) {
      if (ngx_http_chk_is_upstream_name(lcf, &h[i].key)) {
        continue;
      }

      nh = ngx_list_push(&r->headers_in.headers);
      if (nh == NULL) {
        return NGX_ERROR;
      }
      *nh = h[i];
    }
  }

  for (i = 0; i < n; i++) {
    nh = ngx_list_push(&r->headers_in.headers);
    if (nh == NULL) {
      return NGX_ERROR;
    }

    if (ngx_http_chk_set_elt(r->pool, nh, chk_gate_check_header_name(ctx->check, i),
                             chk_gate_check_header_value(ctx->check, i)) != NGX_OK) {
      return NGX_ERROR;
    }
  }

  return NGX_DECLINED;
}

/* The verdict's headers for the visitor; Content-Type where nginx's filters
 * look for it. */
static ngx_int_t ngx_http_chk_visitor_headers(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx) {
  size_t i, n;
  chk_text name, value;
  ngx_table_elt_t* h;

  n = chk_gate_check_header_count(ctx->check);

  for (i = 0; i < n; i++) {
    name = chk_gate_check_header_name(ctx->check, i);
    value = chk_gate_check_header_value(ctx->check, i);

    if (name.len == sizeof("Content-Type") - 1 &&
        ngx_strncasecmp((u_char*)name.ptr, (u_char*)"Content-Type", name.len) == 0) {
      r->headers_out.content_type.data = ngx_pnalloc(r->pool, value.len);
      if (r->headers_out.content_type.data == NULL) {
        return NGX_ERROR;
      }
      ngx_memcpy(r->headers_out.content_type.data, value.ptr, value.len);
      r->headers_out.content_type.len = value.len;
      r->headers_out.content_type_len = value.len;
      r->headers_out.content_type_lowcase = NULL;
      continue;
    }

    /* Location among the plain headers, not headers_out.location: the
     * daemon's location goes out as given, never made absolute. */
    h = ngx_list_push(&r->headers_out.headers);
    if (h == NULL) {
      return NGX_ERROR;
    }

    if (ngx_http_chk_set_elt(r->pool, h, name, value) != NGX_OK) {
      return NGX_ERROR;
    }
    h->hash = 1;
  }

  return NGX_OK;
}

/* A page or a redirect: the whole answer, sent here. */
static ngx_int_t ngx_http_chk_send(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx) {
  chk_text body;
  ngx_int_t rc;
  ngx_buf_t* b;
  ngx_chain_t out;

  rc = ngx_http_discard_request_body(r);
  if (rc != NGX_OK) {
    return rc;
  }

  body = chk_gate_check_body(ctx->check);

  r->headers_out.status = chk_gate_check_status(ctx->check);
  r->headers_out.content_length_n = body.len;

  if (ngx_http_chk_visitor_headers(r, ctx) != NGX_OK) {
    return NGX_HTTP_INTERNAL_SERVER_ERROR;
  }

  if (body.len == 0) {
    r->header_only = 1;
  }

  rc = ngx_http_send_header(r);
  if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
    return rc;
  }

  b = ngx_calloc_buf(r->pool);
  if (b == NULL) {
    return NGX_ERROR;
  }

  b->pos = ngx_pnalloc(r->pool, body.len);
  if (b->pos == NULL) {
    return NGX_ERROR;
  }
  b->last = ngx_cpymem(b->pos, body.ptr, body.len);
  b->memory = 1;
  b->last_buf = 1;
  b->last_in_chain = 1;

  out.buf = b;
  out.next = NULL;

  return ngx_http_output_filter(r, &out);
}

/* ---- Failures in the error log ------------------------------------------- */

/* A worker's failures of one sort (the daemon's exchanges; its own overload):
 * a line when a new kind begins, then at most one per interval with the count
 * since the last, so that an outage is loud without a line per request. The
 * clock is nginx's cached one: no system call on the way. */
#define CHK_LOG_INTERVAL_MS 10000

typedef struct {
  ngx_uint_t count; /* failures since the last line */
  ngx_msec_t last;  /* when the last line was written */
  ngx_uint_t key;   /* the kind of the last line; 0: no trouble */
} ngx_http_chk_trouble_t;

/* Failed exchanges that the failure policy decided, and those a remembered
 * refusal stood in for: apart, so that visitors of both sorts in turn cannot
 * make every request a new kind's line. */
static ngx_http_chk_trouble_t ngx_http_chk_failing[2];
/* Failed exchanges since the daemon's last verdict; 0: none. */
static ngx_uint_t ngx_http_chk_failed;
static ngx_http_chk_trouble_t ngx_http_chk_overloading;

/* Counts one failure of `key` (never 0); 1 when a line is due for it now. */
static ngx_uint_t ngx_http_chk_trouble_due(ngx_http_chk_trouble_t* t, ngx_uint_t key) {
  if (t->key == key) {
    t->count++;
    if (ngx_current_msec - t->last < CHK_LOG_INTERVAL_MS) {
      return 0;
    }
  } else {
    t->count = 1; /* a new kind's line counts its own */
  }
  t->key = key;
  t->last = ngx_current_msec;
  return 1;
}

/* What the system said, as the client's table gives it for the kind (the
 * core keeps the kind, not the number). */
static const char* ngx_http_chk_kind_error(int kind) {
  switch (kind) {
    case CHK_KIND_TIMEOUT:
      return "no answer within the timeout";
    case CHK_KIND_NO_SOCKET:
      return "no such socket";
    case CHK_KIND_REFUSED:
      return "connection refused";
    case CHK_KIND_PERMISSION:
      return "permission denied";
    case CHK_KIND_BUSY:
      return "the daemon's listen queue is full";
    case CHK_KIND_RESOURCES:
      return "out of descriptors or memory";
    case CHK_KIND_INVALID_PATH:
      return "invalid socket path";
    case CHK_KIND_RESET:
      return "connection reset";
    case CHK_KIND_CLOSED_EARLY:
      return "broken pipe";
    case CHK_KIND_BAD_ANSWER:
      return "the answer does not decode";
    case CHK_KIND_TOO_LARGE:
      return "beyond the frame";
    default:
      return "other error";
  }
}

static ngx_str_t ngx_http_chk_socket_name(ngx_http_chk_loc_conf_t* lcf) {
  ngx_str_t s;
  chk_text t;

  if (lcf->slot[CHK_SLOT_SOCKET] != NULL && lcf->slot[CHK_SLOT_SOCKET]->nelts > 0) {
    return ((ngx_str_t*)lcf->slot[CHK_SLOT_SOCKET]->elts)[0];
  }
  t = chk_default_socket_path();
  s.data = (u_char*)t.ptr;
  s.len = t.len;
  return s;
}

/* The module's own overload, counted and written as failures are. */
#define CHK_OVERLOAD_NO_CONNECTION 1
#define CHK_OVERLOAD_NO_MEMORY 2
#define CHK_OVERLOAD_EXCHANGE 3

static void ngx_http_chk_note_overload(ngx_log_t* log, ngx_uint_t key) {
  if (!ngx_http_chk_trouble_due(&ngx_http_chk_overloading, key)) {
    return;
  }
  ngx_log_error(NGX_LOG_ERR, log, 0, "chk: %s: overload; %ui refused since the last line",
                key == CHK_OVERLOAD_NO_CONNECTION
                    ? "no free connection to wait for the daemon's answer"
                : key == CHK_OVERLOAD_EXCHANGE ? "no descriptor or memory for the daemon's exchange"
                                               : "out of memory",
                ngx_http_chk_overloading.count);
  ngx_http_chk_overloading.count = 0;
}

/* The first verdict of the daemon's after failed exchanges. */
static void ngx_http_chk_recovered(ngx_http_request_t* r, ngx_http_chk_loc_conf_t* lcf) {
  ngx_str_t sock = ngx_http_chk_socket_name(lcf);

  ngx_log_error(NGX_LOG_NOTICE, r->connection->log, 0,
                "chk: the daemon at \"%V\" answers again after %ui failed exchanges", &sock,
                ngx_http_chk_failed);
  ngx_http_chk_failed = 0;
  ngx_memzero(ngx_http_chk_failing, sizeof(ngx_http_chk_failing));
}

/* A verdict other than the daemon's allow: a failed exchange is counted and
 * written when due; a verdict of the daemon's ends the trouble. A request the
 * failure policy decided for its own bytes (no address, a bad field) says
 * nothing of the daemon, and overload is written where it happens. `stale`:
 * the failed check is about to be answered by a stale cached verdict, which,
 * as a remembered refusal, is written at warn. */
static void ngx_http_chk_note(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx,
                              ngx_http_chk_loc_conf_t* lcf, int outcome, int stale) {
  int cause, step, kind, remembered;
  ngx_uint_t key, level;
  ngx_http_chk_trouble_t* t;
  ngx_str_t sock;
  chk_text s, k;
  const char* did;

  cause = chk_gate_check_cause(ctx->check);
  remembered = chk_gate_check_remembered(ctx->check) || stale;
  if (cause == CHK_GATE_CAUSE_NONE && !remembered) {
    /* A verdict from the cache says nothing of the daemon now. */
    if (ngx_http_chk_failed != 0 && chk_gate_check_cached(ctx->check) == CHK_GATE_CACHED_NONE) {
      ngx_http_chk_recovered(r, lcf);
    }
    return;
  }
  if (cause == CHK_GATE_CAUSE_OVERLOAD && !ctx->overload_noted) {
    /* The core's: no descriptor or memory for the exchange. */
    ngx_http_chk_note_overload(r->connection->log, CHK_OVERLOAD_EXCHANGE);
    return;
  }
  if (cause != CHK_GATE_CAUSE_EXCHANGE && cause != CHK_GATE_CAUSE_NO_ANSWER &&
      cause != CHK_GATE_CAUSE_DAEMON_FAIL) {
    return;
  }

  step = chk_gate_check_step(ctx->check);
  kind = chk_gate_check_kind(ctx->check);
  /* Each below 256: the key is one number, never 0. */
  key = ((ngx_uint_t)(cause & 0xff) << 16) | ((ngx_uint_t)(step & 0xff) << 8) |
        (ngx_uint_t)(kind & 0xff);
  ngx_http_chk_failed++;
  t = &ngx_http_chk_failing[remembered ? 1 : 0];
  if (!ngx_http_chk_trouble_due(t, key)) {
    return;
  }

  if (stale) {
    did = "a stale verdict stands in";
  } else if (remembered) {
    did = "a remembered refusal stands in";
  } else if (outcome == CHK_GATE_FAIL_OPEN) {
    did = "failing open";
  } else {
    did = "failing closed";
  }
  level = remembered ? NGX_LOG_WARN : NGX_LOG_ERR;
  sock = ngx_http_chk_socket_name(lcf);
  if (cause == CHK_GATE_CAUSE_EXCHANGE) {
    s = chk_step_name(step);
    k = chk_kind_name(kind);
    /* The system's error, where the failure has one, closes the line as
     * nginx writes its own: "(111: Connection refused)". */
    ngx_log_error(level, r->connection->log, (ngx_err_t)chk_gate_check_errno(ctx->check),
                  "chk: exchange with the daemon at \"%V\" failed at step %*s, kind %*s (%s): "
                  "%s; %ui failed since the last line",
                  &sock, s.len, s.ptr, k.len, k.ptr, ngx_http_chk_kind_error(kind), did, t->count);
  } else {
    s = chk_gate_cause_name(cause);
    ngx_log_error(level, r->connection->log, 0,
                  "chk: the daemon at \"%V\" gave no verdict: %*s: %s; %ui failed since the "
                  "last line",
                  &sock, s.len, s.ptr, did, t->count);
  }
  t->count = 0;
}

/* What the module answers when it cannot go on itself (memory, mostly):
 * overload, refused, never the failure policy's allow. */
static ngx_int_t ngx_http_chk_overloaded(ngx_http_request_t* r, ngx_http_chk_loc_conf_t* lcf) {
  ngx_http_chk_metrics_overload(CHK_GATE_OVERLOAD_NO_MEMORY);
  ngx_http_chk_note_overload(r->connection->log, CHK_OVERLOAD_NO_MEMORY);
  return lcf->overload_status;
}

/* The worker's memory of refusals (below), which the counters read. */
static chk_gate_refusals* ngx_http_chk_refusals;

/* Counted once the answer is sure to be the verdict's: an answer that the
 * module cannot make is its own overload, counted as that. */
static ngx_int_t ngx_http_chk_apply(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx) {
  int status, outcome;
  ngx_http_chk_loc_conf_t* lcf;

  ctx->applied = 1;
  lcf = ngx_http_get_module_loc_conf(r, ngx_http_chk_module);

  outcome = chk_gate_check_outcome(ctx->check);
  if (outcome == CHK_GATE_EXEMPT) {
    /* Never asked: it says nothing of the daemon, good or bad. */
  } else if (outcome != CHK_GATE_ALLOW) {
    ngx_http_chk_note(r, ctx, lcf, outcome, 0);
  } else if (ngx_http_chk_failed != 0 &&
             chk_gate_check_cached(ctx->check) == CHK_GATE_CACHED_NONE) {
    ngx_http_chk_recovered(r, lcf);
  }

  switch (outcome) {
    case CHK_GATE_ALLOW:
    case CHK_GATE_FAIL_OPEN:
    case CHK_GATE_EXEMPT:
      if (ngx_http_chk_allow(r, ctx, lcf) != NGX_DECLINED) {
        return ngx_http_chk_overloaded(r, lcf);
      }
      ngx_http_chk_metrics_verdict(ctx->check, ngx_http_chk_refusals);
      return NGX_DECLINED;

    case CHK_GATE_PAGE:
    case CHK_GATE_REDIRECT:
      ngx_http_chk_metrics_verdict(ctx->check, ngx_http_chk_refusals);
      ngx_http_finalize_request(r, ngx_http_chk_send(r, ctx));
      return NGX_DONE;

    default:
      /* Deny, fail-closed and overload (and anything unknown): nginx's own
       * answer for the status (and the operator's error_page for it), with
       * the verdict's headers. A status that is not a refusal (none should
       * come) must not read as a result of the phase. */
      status = chk_gate_check_status(ctx->check);
      if (status < NGX_HTTP_BAD_REQUEST || status > 599 ||
          ngx_http_chk_visitor_headers(r, ctx) != NGX_OK) {
        return ngx_http_chk_overloaded(r, lcf);
      }
      ngx_http_chk_metrics_verdict(ctx->check, ngx_http_chk_refusals);
      return status;
  }
}

/* ---- The handler and the exchange's events ------------------------------ */

/* Checks of ended requests, kept for the next ones: a check keeps its
 * storage (the request, the answer buffer) between uses, so a worker under
 * load allocates next to nothing per request. Bounded, so that a burst leaves
 * little behind. One per worker process: a worker is one thread. */
#define CHK_SPARE_CHECKS 64
static chk_gate_check* ngx_http_chk_spare[CHK_SPARE_CHECKS];
static ngx_uint_t ngx_http_chk_nspare;

/* The worker's memory of refusals (declared above), shared by all its
 * checks; NULL: off. */

static chk_gate_check* ngx_http_chk_take_check(void) {
  chk_gate_check* check;

  if (ngx_http_chk_nspare > 0) {
    return ngx_http_chk_spare[--ngx_http_chk_nspare];
  }

  check = chk_gate_check_new();
  if (check != NULL) {
    (void)chk_gate_check_set_refusals(check, ngx_http_chk_refusals);
  }
  return check;
}

static void ngx_http_chk_give_check(chk_gate_check* check) {
  if (ngx_http_chk_nspare < CHK_SPARE_CHECKS) {
    ngx_http_chk_spare[ngx_http_chk_nspare++] = check;
  } else {
    chk_gate_check_free(check);
  }
}

static ngx_int_t ngx_http_chk_init_process(ngx_cycle_t* cycle) {
  ngx_http_chk_main_conf_t* mcf;

  mcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_chk_module);
  if (mcf == NULL) {
    return NGX_OK; /* no http block */
  }

  ngx_http_chk_metrics_init_process(mcf->metrics);

  if (mcf->refusal_age == NGX_CONF_UNSET_MSEC) {
    mcf->refusal_age = CHK_REFUSAL_AGE;
  }

  /* With a zone the memory is in it, for all workers (ngx_http_chk_cache_after). */
  if (mcf->refusal_age == 0 || mcf->cache_zone != NULL) {
    return NGX_OK;
  }

  ngx_http_chk_refusals = chk_gate_refusals_new(mcf->refusal_size, (int64_t)mcf->refusal_age);
  if (ngx_http_chk_refusals == NULL) {
    ngx_log_error(NGX_LOG_EMERG, cycle->log, 0, "chk: no memory for the refusal memory");
    return NGX_ERROR;
  }

  return NGX_OK;
}

static void ngx_http_chk_exit_process(ngx_cycle_t* cycle) {
  ngx_http_chk_metrics_exit_process();

  while (ngx_http_chk_nspare > 0) {
    chk_gate_check_free(ngx_http_chk_spare[--ngx_http_chk_nspare]);
  }

  /* After the checks: none is used again once the worker exits. */
  if (ngx_http_chk_refusals != NULL) {
    chk_gate_refusals_free(ngx_http_chk_refusals);
    ngx_http_chk_refusals = NULL;
  }
}

static void ngx_http_chk_cleanup(void* data) {
  ngx_http_chk_ctx_t* ctx = data;

  /* The request ended before the answer: the cancel closes the socket, the
   * connection object is freed without touching it. */
  if (ctx->conn != NULL) {
    (void)chk_gate_check_cancel(ctx->check);
    ngx_http_chk_forget(ctx->conn);
    ctx->conn = NULL;
    ngx_http_chk_metrics_in_flight(-1);
  }

  /* A leader gone: those waiting for it ask themselves. One waiting that
   * goes leaves the list. */
  if (ctx->leading) {
    ngx_http_chk_flight_end(ctx, NULL, 0);
  }
  if (ctx->waiting) {
    ngx_queue_remove(&ctx->wait);
    ctx->waiting = 0;
  }

  ngx_http_chk_give_check(ctx->check);
  ctx->check = NULL;
}

/* An exchange ended with a verdict: its latency, and whether the daemon
 * answered (a failed exchange or a close without an answer did not, also where
 * a remembered refusal stood in). */
static void ngx_http_chk_exchanged(ngx_http_chk_ctx_t* ctx) {
  int cause;
  uint64_t now;

  cause = chk_gate_check_cause(ctx->check);
  now = ngx_http_chk_metrics_now();
  ngx_http_chk_metrics_exchange(
      now > ctx->started ? now - ctx->started : 0,
      cause != CHK_GATE_CAUSE_EXCHANGE && cause != CHK_GATE_CAUSE_NO_ANSWER);
}

static void ngx_http_chk_event(ngx_event_t* ev) {
  int want;
  ngx_connection_t *c = ev->data, *rc;
  ngx_http_request_t* r;
  ngx_http_chk_ctx_t* ctx = c->data;

  r = ctx->request;

  /* Both directions are registered edge-triggered: the edge of one the
   * exchange does not wait for (the socket writable once the request has gone
   * out in the start, say) needs no call. An error or hang-up comes as both. */
  want = chk_gate_check_events(ctx->check);
  if (!ev->timedout && !(want & (ev->write ? CHK_WANT_WRITE : CHK_WANT_READ))) {
    return;
  }

  if (chk_gate_check_advance(ctx->check) == CHK_PENDING) {
    ngx_http_chk_wait(ctx);
    return;
  }

  /* The call ended the exchange and closed its socket. */
  ngx_http_chk_forget(c);
  ctx->conn = NULL;
  ctx->pending = 0;
  ctx->done = 1;
  ngx_http_chk_metrics_in_flight(-1);
  ngx_http_chk_exchanged(ctx);

  ngx_http_chk_cache_after(r, ctx);

  rc = r->connection;
  ngx_http_set_log_request(rc->log, r);

  r->read_event_handler = ngx_http_block_reading;
  r->write_event_handler = ngx_http_core_run_phases;
  ngx_http_core_run_phases(r);

  ngx_http_run_posted_requests(rc);
}

/* ---- The verdict cache's hooks ------------------------------------------- */

/* The cache's zone when this level's configuration has the cache on. */
static ngx_shm_zone_t* ngx_http_chk_cache_zone(ngx_http_request_t* r,
                                               ngx_http_chk_loc_conf_t* lcf) {
  ngx_http_chk_main_conf_t* mcf;

  mcf = ngx_http_get_module_main_conf(r, ngx_http_chk_module);
  if (mcf->cache_zone == NULL || !chk_gate_config_cache_on(lcf->cfg)) {
    return NULL;
  }
  return mcf->cache_zone;
}

ngx_shm_zone_t* ngx_http_chk_cache_zone_of(ngx_cycle_t* cycle) {
  ngx_http_chk_main_conf_t* mcf;

  mcf = ngx_http_cycle_get_module_main_conf(cycle, ngx_http_chk_module);
  return mcf == NULL ? NULL : mcf->cache_zone;
}

/* A fresh entry ends a mapped check without an exchange: NGX_OK. An entry
 * this level may not serve (its rules make another verdict of it) is a miss. */
static ngx_int_t ngx_http_chk_cache_fresh_answer(ngx_shm_zone_t* zone, ngx_http_chk_loc_conf_t* lcf,
                                                 ngx_http_chk_ctx_t* ctx) {
  size_t n;
  int64_t ttl;
  u_char buf[CHK_GATE_CACHE_ENTRY_MAX];

  ttl = chk_gate_config_cache_ttl_ms(lcf->cfg);
  if (ttl <= 0) {
    return NGX_DECLINED;
  }

  n = ngx_http_chk_cache_fresh(zone, chk_gate_check_cache_key(ctx->check), ctx->hash,
                               (ngx_msec_t)ttl, buf, sizeof(buf));
  if (n == 0) {
    return NGX_DECLINED;
  }

  if (chk_gate_check_conclude_cached(ctx->check, buf, n, 0) != CHK_OK) {
    ngx_http_chk_cache_unhit(zone);
    return NGX_DECLINED;
  }

  return NGX_OK;
}

/* After a check has ended by an exchange (or overload): a cacheable verdict is
 * kept; a daemon failure is answered by a stale entry where there is one
 * young enough. Then those waiting for this check have their turn. */
static void ngx_http_chk_cache_after(ngx_http_request_t* r, ngx_http_chk_ctx_t* ctx) {
  int n, refusal;
  size_t got;
  int kept;
  int64_t stale;
  ngx_shm_zone_t* zone;
  ngx_http_chk_loc_conf_t* lcf;
  ngx_http_chk_main_conf_t* mcf;
  u_char buf[CHK_GATE_CACHE_ENTRY_MAX];

  lcf = ngx_http_get_module_loc_conf(r, ngx_http_chk_module);

  /* With a zone the memory of refusals is there, for all workers; a refusal
   * stands in before any stale entry, as the core's own memory would. */
  mcf = ngx_http_get_module_main_conf(r, ngx_http_chk_module);
  if (mcf->cache_zone != NULL && mcf->refusal_age > 0) {
    refusal = chk_gate_check_refusal(ctx->check);
    if (refusal != 0) {
      ngx_http_chk_cache_refused(mcf->cache_zone, chk_gate_check_ip(ctx->check), refusal,
                                 r->connection->log);
    } else if (chk_gate_check_wants_refusal(ctx->check)) {
      refusal = ngx_http_chk_cache_refusal(mcf->cache_zone, chk_gate_check_ip(ctx->check),
                                           mcf->refusal_age);
      if (refusal > 0) {
        (void)chk_gate_check_conclude_refused(ctx->check, refusal);
      }
    }
  }

  kept = 0;
  zone = ngx_http_chk_cache_zone(r, lcf);
  if (zone != NULL) {
    n = chk_gate_check_cache_entry(ctx->check, buf, sizeof(buf));
    if (n > 0) {
      ngx_http_chk_cache_put(zone, chk_gate_check_cache_key(ctx->check), ctx->hash, buf, (size_t)n,
                             r->connection->log);
      kept = n;
    } else if (chk_gate_check_wants_stale(ctx->check)) {
      stale = chk_gate_config_cache_stale_ms(lcf->cfg);
      got = ngx_http_chk_cache_stale(zone, chk_gate_check_cache_key(ctx->check), ctx->hash,
                                     (ngx_msec_t)stale, buf, sizeof(buf));
      if (got > 0) {
        /* Written while the check still holds the failure it stands in for. */
        ngx_http_chk_note(r, ctx, lcf, chk_gate_check_outcome(ctx->check), 1);
        if (chk_gate_check_conclude_cached(ctx->check, buf, got, 1) == CHK_OK) {
          ngx_http_chk_cache_stale_served(zone);
        }
      }
    }
  }

  /* Those waiting take the entry just kept (made once, whatever their number). */
  if (ctx->leading) {
    ngx_http_chk_flight_end(ctx, buf, kept);
  }
}

/* Misses in flight, per worker: a miss for a key that another request of this
 * worker is asking about waits for that exchange instead of making its own.
 * Buckets by the key's hash; a worker is one thread. */
#define CHK_FLIGHT_BUCKETS 1024
static ngx_queue_t ngx_http_chk_flights[CHK_FLIGHT_BUCKETS];
static ngx_uint_t ngx_http_chk_flights_ready;

static ngx_queue_t* ngx_http_chk_flight_bucket(ngx_uint_t hash) {
  ngx_uint_t i;

  if (!ngx_http_chk_flights_ready) {
    for (i = 0; i < CHK_FLIGHT_BUCKETS; i++) {
      ngx_queue_init(&ngx_http_chk_flights[i]);
    }
    ngx_http_chk_flights_ready = 1;
  }
  return &ngx_http_chk_flights[hash % CHK_FLIGHT_BUCKETS];
}

/* A mapped check whose key a leader of this worker is asking about joins its
 * list (NGX_OK: the request waits); NGX_DECLINED: no leader. */
static ngx_int_t ngx_http_chk_flight_join(ngx_http_chk_ctx_t* ctx) {
  chk_text key, other;
  ngx_queue_t *bucket, *q;
  ngx_http_chk_ctx_t* leader;

  key = chk_gate_check_cache_key(ctx->check);
  if (key.len == 0) {
    return NGX_DECLINED;
  }

  bucket = ngx_http_chk_flight_bucket(ctx->hash);
  for (q = ngx_queue_head(bucket); q != ngx_queue_sentinel(bucket); q = ngx_queue_next(q)) {
    leader = ngx_queue_data(q, ngx_http_chk_ctx_t, flight);
    if (leader->hash != ctx->hash) {
      continue;
    }
    other = chk_gate_check_cache_key(leader->check);
    if (other.len == key.len && ngx_memcmp(other.ptr, key.ptr, key.len) == 0) {
      ngx_queue_insert_tail(&leader->waiters, &ctx->wait);
      ctx->waiting = 1;
      ctx->pending = 1;
      return NGX_OK;
    }
  }

  return NGX_DECLINED;
}

/* A check whose exchange has begun leads the misses for its key. */
static void ngx_http_chk_flight_lead(ngx_http_chk_ctx_t* ctx) {
  chk_text key;

  key = chk_gate_check_cache_key(ctx->check);
  if (key.len == 0) {
    return;
  }
  ngx_queue_insert_tail(ngx_http_chk_flight_bucket(ctx->hash), &ctx->flight);
  ngx_queue_init(&ctx->waiters);
  ctx->leading = 1;
}

static ngx_int_t ngx_http_chk_exchange(ngx_http_request_t* r, ngx_http_chk_loc_conf_t* lcf,
                                       ngx_http_chk_ctx_t* ctx);

/* A waiting request's check has ended: its phases go on from the posted
 * events, outside the leader's handler. */
static void ngx_http_chk_resume(ngx_http_chk_ctx_t* ctx) {
  ngx_http_request_t* r = ctx->request;

  ctx->pending = 0;
  ctx->done = 1;
  r->read_event_handler = ngx_http_block_reading;
  r->write_event_handler = ngx_http_core_run_phases;
  ngx_post_event(r->connection->write, &ngx_posted_events);
}

/* The leader has its verdict, and `entry` (n bytes; 0: none) when it may be
 * cached, or has gone: each waiting request takes the entry when this
 * request's own rules may serve it, else asks the daemon itself. */
static void ngx_http_chk_flight_end(ngx_http_chk_ctx_t* ctx, const u_char* entry, int n) {
  ngx_int_t rc;
  ngx_queue_t* q;
  ngx_http_chk_ctx_t* w;
  ngx_http_chk_loc_conf_t* lcf;

  ngx_queue_remove(&ctx->flight);
  ctx->leading = 0;

  while (!ngx_queue_empty(&ctx->waiters)) {
    q = ngx_queue_head(&ctx->waiters);
    ngx_queue_remove(q);
    w = ngx_queue_data(q, ngx_http_chk_ctx_t, wait);
    w->waiting = 0;
    w->pending = 0;

    if (n > 0 && chk_gate_check_conclude_cached(w->check, entry, (size_t)n, 0) == CHK_OK) {
      ngx_http_chk_cache_collapsed(ngx_http_chk_cache_zone(
          w->request, ngx_http_get_module_loc_conf(w->request, ngx_http_chk_module)));
      ngx_http_chk_resume(w);
      continue;
    }

    lcf = ngx_http_get_module_loc_conf(w->request, ngx_http_chk_module);
    rc = ngx_http_chk_exchange(w->request, lcf, w);
    if (rc == NGX_AGAIN) {
      continue; /* its own exchange's events go on with it */
    }
    if (rc == NGX_ERROR) {
      (void)chk_gate_check_overload(w->check);
    }
    ngx_http_chk_resume(w);
  }
}

/* Starts the check's exchange: NGX_AGAIN while it is in flight, NGX_OK when
 * the verdict is there, NGX_ERROR out of memory. */
static ngx_int_t ngx_http_chk_exchange(ngx_http_request_t* r, ngx_http_chk_loc_conf_t* lcf,
                                       ngx_http_chk_ctx_t* ctx) {
  int rc, cause;

  ctx->started = ngx_http_chk_metrics_now();
  rc = chk_gate_check_start(ctx->check, lcf->cfg);
  if (rc < 0) {
    return NGX_ERROR;
  }

  if (rc == CHK_GATE_DONE) {
    /* Ended at once: a dial that failed, or nothing to ask (no address, an
     * exempt visitor, no memory), which is no exchange. */
    ctx->done = 1;
    cause = chk_gate_check_cause(ctx->check);
    if (cause != CHK_GATE_CAUSE_NO_ADDRESS && cause != CHK_GATE_CAUSE_OVERLOAD &&
        chk_gate_check_outcome(ctx->check) != CHK_GATE_EXEMPT) {
      ngx_http_chk_exchanged(ctx);
    }
    ngx_http_chk_cache_after(r, ctx);
    return NGX_OK;
  }

  if (ngx_http_chk_register(r, ctx) != NGX_OK) {
    /* The worker's own connections ran out (a visitor's many streams, say):
     * overload, refused whatever the failure policy, never let in. */
    ngx_http_chk_note_overload(r->connection->log, CHK_OVERLOAD_NO_CONNECTION);
    ctx->overload_noted = 1;
    (void)chk_gate_check_overload(ctx->check);
    ctx->done = 1;
    ngx_http_chk_cache_after(r, ctx);
    return NGX_OK;
  }

  if (ngx_http_chk_cache_zone(r, lcf) != NULL) {
    ngx_http_chk_flight_lead(ctx);
  }

  ctx->pending = 1;
  ngx_http_chk_metrics_in_flight(1);
  return NGX_AGAIN;
}

static ngx_int_t ngx_http_chk_start(ngx_http_request_t* r, ngx_http_chk_loc_conf_t* lcf,
                                    ngx_http_chk_ctx_t* ctx) {
  int rc, kind;
  ngx_uint_t i;
  ngx_shm_zone_t* zone;
  ngx_list_part_t* part;
  ngx_table_elt_t* h;

  (void)chk_gate_check_set_target(ctx->check, (const char*)r->unparsed_uri.data,
                                  r->unparsed_uri.len);

  kind = r->connection->sockaddr->sa_family == AF_UNIX ? CHK_GATE_PEER_UNIX : CHK_GATE_PEER_INET;
  (void)chk_gate_check_set_peer(ctx->check, kind, (const char*)r->connection->addr_text.data,
                                kind == CHK_GATE_PEER_UNIX ? 0 : r->connection->addr_text.len);

  for (part = &r->headers_in.headers.part; part; part = part->next) {
    h = part->elts;
    for (i = 0; i < part->nelts; i++) {
      if (chk_gate_check_add_field(ctx->check, (const char*)h[i].key.data, h[i].key.len,
                                   (const char*)h[i].value.data, h[i].value.len) != CHK_OK) {
        return NGX_ERROR;
      }
    }
  }

  zone = ngx_http_chk_cache_zone(r, lcf);
  if (zone != NULL) {
    rc = chk_gate_check_map(ctx->check, lcf->cfg);
    if (rc < 0) {
      return NGX_ERROR;
    }
    if (rc == CHK_GATE_DONE) {
      ctx->done = 1;
      return NGX_OK;
    }
    ctx->hash = ngx_http_chk_cache_hash(chk_gate_check_cache_key(ctx->check));
    if (ngx_http_chk_cache_fresh_answer(zone, lcf, ctx) == NGX_OK) {
      ctx->done = 1;
      return NGX_OK;
    }
    if (ngx_http_chk_flight_join(ctx) == NGX_OK) {
      return NGX_AGAIN;
    }
  }

  return ngx_http_chk_exchange(r, lcf, ctx);
}

/* A value of the switch that says neither: written once per worker (a value
 * that a visitor's header can steer must not flood the log), and checked. */
static ngx_uint_t ngx_http_chk_bad_switch_noted;

static ngx_int_t ngx_http_chk_is(ngx_str_t* v, const char* word) {
  size_t n = ngx_strlen(word);
  return v->len == n && ngx_strncasecmp(v->data, (u_char*)word, n) == 0;
}

/* Whether the request is to be checked: `chk on` and `chk off` as given; a
 * value decided per request checks on "on", "1" or "yes" and skips on "off",
 * "0", "no" or nothing. Anything else, or no memory to work the value out, is
 * the operator's mistake, and checks: a typo must not let every visitor in. */
static ngx_int_t ngx_http_chk_wanted(ngx_http_request_t* r, ngx_http_chk_loc_conf_t* lcf) {
  ngx_str_t v;
  u_char shown[64];
  size_t i, n;

  if (lcf->when == NULL) {
    return lcf->enable ? 1 : 0;
  }

  if (ngx_http_complex_value(r, lcf->when, &v) != NGX_OK) {
    return 1;
  }

  if (ngx_http_chk_is(&v, "on") || ngx_http_chk_is(&v, "1") || ngx_http_chk_is(&v, "yes")) {
    return 1;
  }

  if (v.len == 0 || ngx_http_chk_is(&v, "off") || ngx_http_chk_is(&v, "0") ||
      ngx_http_chk_is(&v, "no")) {
    return 0;
  }

  if (!ngx_http_chk_bad_switch_noted) {
    ngx_http_chk_bad_switch_noted = 1;
    /* The value may come from a visitor: printable bytes only, and few. */
    n = ngx_min(v.len, sizeof(shown));
    for (i = 0; i < n; i++) {
      shown[i] = v.data[i] >= 0x20 && v.data[i] < 0x7f && v.data[i] != '"' ? v.data[i] : '?';
    }
    ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                  "chk: the switch's value \"%*s\"%s is neither on (on, 1, yes) nor off (off, 0, "
                  "no, empty): checked; written once per worker",
                  n, shown, v.len > n ? "..." : "");
  }
  return 1;
}

static ngx_int_t ngx_http_chk_handler(ngx_http_request_t* r) {
  ngx_int_t rc;
  ngx_http_chk_ctx_t* ctx;
  ngx_pool_cleanup_t* cln;
  ngx_http_chk_loc_conf_t* lcf;

  /* Subrequests go where their main request was let go. */
  if (r != r->main) {
    return NGX_DECLINED;
  }

  ctx = ngx_http_chk_get_ctx(r);
  if (ctx != NULL) {
    if (ctx->pending) {
      return NGX_DONE;
    }

    /* Checked once: after an internal redirect, and for the error_page
     * that a deny's status leads to, the verdict stands. */
    if (ctx->applied) {
      return NGX_DECLINED;
    }

    return ngx_http_chk_apply(r, ctx);
  }

  lcf = ngx_http_get_module_loc_conf(r, ngx_http_chk_module);
  if (!ngx_http_chk_wanted(r, lcf)) {
    return NGX_DECLINED;
  }

  ctx = ngx_pcalloc(r->pool, sizeof(ngx_http_chk_ctx_t));
  if (ctx == NULL) {
    return ngx_http_chk_overloaded(r, lcf);
  }
  ctx->request = r;

  cln = ngx_pool_cleanup_add(r->pool, 0);
  if (cln == NULL) {
    return ngx_http_chk_overloaded(r, lcf);
  }

  ctx->check = ngx_http_chk_take_check();
  if (ctx->check == NULL) {
    return ngx_http_chk_overloaded(r, lcf);
  }

  cln->handler = ngx_http_chk_cleanup;
  cln->data = ctx;
  ngx_http_set_ctx(r, ctx, ngx_http_chk_module);

  rc = ngx_http_chk_start(r, lcf, ctx);

  if (rc == NGX_ERROR) {
    /* Out of memory for the request (a configuration not checked cannot
     * come here: merge checks each). */
    ctx->applied = 1;
    return ngx_http_chk_overloaded(r, lcf);
  }

  if (rc == NGX_AGAIN) {
    /* A visitor who goes away meanwhile finalizes the request, and the
     * pool's cleanup cancels the exchange. NGX_DONE: the rewrite phase's
     * checker stops the phases without finalizing (NGX_AGAIN would). */
    r->read_event_handler = ngx_http_test_reading;
    r->write_event_handler = ngx_http_request_empty_handler;
    return NGX_DONE;
  }

  return ngx_http_chk_apply(r, ctx);
}

/* ---- Variables ------------------------------------------------------------ */

static ngx_int_t ngx_http_chk_variable(ngx_http_request_t* r, ngx_http_variable_value_t* v,
                                       uintptr_t data) {
  int status;
  u_char* p;
  chk_text t;
  ngx_http_chk_ctx_t* ctx;

  ctx = ngx_http_chk_get_ctx(r->main);
  if (ctx == NULL || ctx->check == NULL || (!ctx->done && data != CHK_VAR_REAL_IP)) {
    v->not_found = 1;
    return NGX_OK;
  }

  switch (data) {
    case CHK_VAR_ACTION:
      t = chk_gate_check_action(ctx->check);
      break;

    case CHK_VAR_STATUS:
      status = chk_gate_check_status(ctx->check);
      if (status == 0) {
        t.ptr = "";
        t.len = 0;
        break;
      }
      p = ngx_pnalloc(r->pool, NGX_INT_T_LEN);
      if (p == NULL) {
        return NGX_ERROR;
      }
      t.ptr = (const char*)p;
      t.len = ngx_sprintf(p, "%d", status) - p;
      break;

    case CHK_VAR_REAL_IP:
      t = chk_gate_check_ip(ctx->check);
      break;

    case CHK_VAR_FAILURE:
      t = chk_gate_check_failure(ctx->check);
      break;

    case CHK_VAR_FIELDS_CUT:
      p = ngx_pnalloc(r->pool, NGX_SIZE_T_LEN);
      if (p == NULL) {
        return NGX_ERROR;
      }
      t.ptr = (const char*)p;
      t.len = ngx_sprintf(p, "%uz", chk_gate_check_fields_cut(ctx->check)) - p;
      break;

    default: /* CHK_VAR_OUTCOME */
      t = chk_gate_outcome_name(chk_gate_check_outcome(ctx->check));
      break;
  }

  v->data = (u_char*)t.ptr;
  v->len = t.len;
  v->valid = 1;
  v->no_cacheable = 1;
  v->not_found = 0;

  return NGX_OK;
}

static ngx_int_t ngx_http_chk_add_variables(ngx_conf_t* cf) {
  ngx_http_variable_t *var, *v;

  for (v = ngx_http_chk_vars; v->name.len; v++) {
    var = ngx_http_add_variable(cf, &v->name, v->flags);
    if (var == NULL) {
      return NGX_ERROR;
    }

    var->get_handler = v->get_handler;
    var->data = v->data;
  }

  return NGX_OK;
}

static ngx_int_t ngx_http_chk_init(ngx_conf_t* cf) {
  ngx_http_handler_pt* h;
  ngx_http_core_main_conf_t* cmcf;
  ngx_http_chk_main_conf_t* mcf;

  cmcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_core_module);

  /* The counters live in one zone for all workers, made whether or not a
   * location serves them, so that a reload that adds `chk_metrics` finds
   * the counts of before. */
  mcf = ngx_http_conf_get_module_main_conf(cf, ngx_http_chk_module);
  mcf->metrics = ngx_http_chk_metrics_zone(cf, &ngx_http_chk_module);
  if (mcf->metrics == NULL) {
    return NGX_ERROR;
  }

  /* A phase's handlers run in the reverse order of their registration, and a
   * module loaded with load_module comes after the built-in ones: the check
   * runs before the rewrite module's `return`, `rewrite` and `set` of the
   * location. The server's own (the server-rewrite phase, before a location
   * is chosen) stay before it. */
  h = ngx_array_push(&cmcf->phases[NGX_HTTP_REWRITE_PHASE].handlers);
  if (h == NULL) {
    return NGX_ERROR;
  }

  *h = ngx_http_chk_handler;

  return NGX_OK;
}
