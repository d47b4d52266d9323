/*
 * The module's counters in shared memory and their Prometheus text.
 *
 * The zone holds a header (a magic number and the layout's fingerprint, the
 * ready gauge) and one slot of counters per worker number. A worker adds to
 * the slot of its own number (ngx_worker), so that on the request path no two
 * workers write the same cache line; the adds are still atomic, since after a
 * reload an old worker finishing its requests shares its number with its
 * successor. A scrape sums the slots. Label values are the core's names,
 * enumerated by number until a name function gives an empty text, so that
 * what the core adds (an outcome, a cause) shows without a change here; each
 * family has room for more numbers than the core has today, and a number
 * beyond that room is not counted rather than counted wrong.
 */

#include "ngx_http_chk_metrics.h"

#include <time.h>

#include "ngx_http_chk_cache.h"

/* Room per family, fixed by the layout. */
#define CHK_M_OUTCOMES 16
#define CHK_M_ACTIONS 32 /* named actions; one more counts the others */
#define CHK_M_CAUSES 16
#define CHK_M_REASONS 8
#define CHK_M_STEPS 8
#define CHK_M_KINDS 16
#define CHK_M_BUCKETS 13 /* and +Inf */
#define CHK_M_SLOTS 32   /* worker numbers beyond share slots, atomically */

/* The words of one slot, by what they count. */
enum {
  CHK_M_DECISIONS = 0,
  CHK_M_ACTION = CHK_M_DECISIONS + CHK_M_OUTCOMES,
  CHK_M_CAUSE = CHK_M_ACTION + CHK_M_ACTIONS + 1,
  CHK_M_OVERLOAD = CHK_M_CAUSE + CHK_M_CAUSES,
  CHK_M_FAILURES = CHK_M_OVERLOAD + CHK_M_REASONS,
  CHK_M_REFUSALS_SERVED = CHK_M_FAILURES + CHK_M_STEPS * CHK_M_KINDS,
  CHK_M_REFUSALS_EVICTED,
  CHK_M_REFUSALS_ENTRIES, /* a gauge: deltas, summed as signed */
  CHK_M_DROPPED,
  CHK_M_FIELDS_CUT,
  CHK_M_FIELDS_DROPPED,
  CHK_M_IN_FLIGHT, /* a gauge */
  CHK_M_BUCKET,
  CHK_M_LATENCY_NS = CHK_M_BUCKET + CHK_M_BUCKETS + 1,
  CHK_M_LATENCY_COUNT,
  CHK_M_WORDS,
  /* A multiple of 128 bytes: slots never share a cache line (or its pair). */
  CHK_M_STRIDE = (CHK_M_WORDS + 15) & ~15
};

#define CHK_M_MAGIC 0x63686b6d65747231ULL /* "chkmetr1" */
#define CHK_M_VERSION 1

typedef struct {
  uint64_t magic;
  uint64_t layout;
  ngx_atomic_t ready;
  ngx_atomic_t pad[13]; /* the slots start on their own line */
  ngx_atomic_t slot[CHK_M_SLOTS][CHK_M_STRIDE];
} ngx_http_chk_metrics_shm_t;

/* The gate's buckets: from a tenth of a millisecond (a local daemon) to the
 * largest sensible exchange timeout; `le` as the gate writes it. */
static const struct {
  uint64_t ns;
  const char* le;
} ngx_http_chk_buckets[CHK_M_BUCKETS] = {
    {100000, "0.0001"},  {250000, "0.00025"}, {500000, "0.0005"},  {1000000, "0.001"},
    {2500000, "0.0025"}, {5000000, "0.005"},  {10000000, "0.01"},  {25000000, "0.025"},
    {50000000, "0.05"},  {100000000, "0.1"},  {250000000, "0.25"}, {500000000, "0.5"},
    {1000000000, "1"}};

static ngx_http_chk_metrics_shm_t* ngx_http_chk_shm; /* the worker's */
static ngx_atomic_t* ngx_http_chk_slot;
/* What this worker last added to the refusal gauges. */
static size_t ngx_http_chk_refusal_entries;
static uint64_t ngx_http_chk_refusal_evicted;

/* ---- The zone ----------------------------------------------------------- */

/* A fingerprint of everything that gives a word its meaning: counts kept
 * under one fingerprint are kept across a reload, any other starts at 0. */
static uint64_t ngx_http_chk_metrics_layout(void) {
  uint64_t h = 14695981039346656037ULL, v[12 + CHK_M_BUCKETS];
  ngx_uint_t i, j, n;
  u_char* p;

  n = 0;
  v[n++] = CHK_M_VERSION;
  v[n++] = sizeof(ngx_http_chk_metrics_shm_t);
  v[n++] = sizeof(ngx_atomic_t);
  v[n++] = CHK_M_SLOTS;
  v[n++] = CHK_M_STRIDE;
  v[n++] = CHK_M_OUTCOMES;
  v[n++] = CHK_M_ACTIONS;
  v[n++] = CHK_M_CAUSES;
  v[n++] = CHK_M_REASONS;
  v[n++] = CHK_M_STEPS;
  v[n++] = CHK_M_KINDS;
  v[n++] = CHK_M_WORDS;
  for (i = 0; i < CHK_M_BUCKETS; i++) {
    v[n++] = ngx_http_chk_buckets[i].ns;
  }

  p = (u_char*)v;
  for (j = 0; j < n * sizeof(uint64_t); j++) {
    h = (h ^ p[j]) * 1099511628211ULL;
  }
  return h;
}

static ngx_int_t ngx_http_chk_metrics_init_zone(ngx_shm_zone_t* zone, void* data) {
  ngx_slab_pool_t* pool;
  ngx_http_chk_metrics_shm_t* m;
  uint64_t layout;

  layout = ngx_http_chk_metrics_layout();
  pool = (ngx_slab_pool_t*)zone->shm.addr;
  m = data;

  /* A reload with the zone's size and tag unchanged hands over the old zone's
   * memory and its counts. */
  if (m != NULL && m->magic == CHK_M_MAGIC && m->layout == layout) {
    zone->data = m;
    return NGX_OK;
  }

  if (m != NULL) {
    /* Another layout in memory of the same size: every word means something
     * else now, so all of it starts at 0. */
    ngx_log_error(NGX_LOG_NOTICE, zone->shm.log, 0,
                  "chk: the metrics' layout changed: their counts start at 0");
    ngx_slab_init(pool);
  }

  m = ngx_slab_calloc(pool, sizeof(ngx_http_chk_metrics_shm_t));
  if (m == NULL) {
    return NGX_ERROR;
  }
  m->magic = CHK_M_MAGIC;
  m->layout = layout;
  pool->data = m;
  zone->data = m;

  return NGX_OK;
}

ngx_shm_zone_t* ngx_http_chk_metrics_zone(ngx_conf_t* cf, void* tag) {
  size_t size;
  ngx_str_t name = ngx_string("chk_metrics");
  ngx_shm_zone_t* zone;

  /* The slab pool's own pages, then the counters' whole pages: the size
   * follows the layout alone. */
  size = 8 * ngx_pagesize + ngx_align(sizeof(ngx_http_chk_metrics_shm_t), ngx_pagesize);

  zone = ngx_shared_memory_add(cf, &name, size, tag);
  if (zone == NULL) {
    return NULL;
  }
  zone->init = ngx_http_chk_metrics_init_zone;

  return zone;
}

void ngx_http_chk_metrics_init_process(ngx_shm_zone_t* zone) {
  if (zone == NULL || zone->data == NULL) {
    return;
  }
  ngx_http_chk_shm = zone->data;
  ngx_http_chk_slot = ngx_http_chk_shm->slot[ngx_worker % CHK_M_SLOTS];
}

void ngx_http_chk_metrics_exit_process(void) {
  if (ngx_http_chk_slot == NULL) {
    return;
  }
  /* The worker's addresses leave with it. */
  (void)ngx_atomic_fetch_add(&ngx_http_chk_slot[CHK_M_REFUSALS_ENTRIES],
                             -(ngx_atomic_int_t)ngx_http_chk_refusal_entries);
  ngx_http_chk_refusal_entries = 0;
}

/* ---- Counting ----------------------------------------------------------- */

#define ngx_http_chk_add(word, n) \
  (void)ngx_atomic_fetch_add(&ngx_http_chk_slot[word], (ngx_atomic_int_t)(n))

uint64_t ngx_http_chk_metrics_now(void) {
  struct timespec ts;

  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
    return 0;
  }
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* The action's word: its name's number, or the last word for the others
 * (numbers without a name). */
static ngx_uint_t ngx_http_chk_action_word(chk_text action) {
  ngx_uint_t i;
  chk_text name;

  for (i = 0; i < CHK_M_ACTIONS; i++) {
    name = chk_action_name((int32_t)i);
    if (name.len == 0) {
      break;
    }
    if (name.len == action.len && ngx_memcmp(name.ptr, action.ptr, name.len) == 0) {
      return CHK_M_ACTION + i;
    }
  }
  return CHK_M_ACTION + CHK_M_ACTIONS;
}

void ngx_http_chk_metrics_verdict(const chk_gate_check* c, const chk_gate_refusals* r) {
  int outcome, cause, reason, step, kind;
  size_t n;
  uint64_t evicted;
  chk_text action;

  if (ngx_http_chk_slot == NULL) {
    return;
  }

  outcome = chk_gate_check_outcome(c);
  if (outcome >= 0 && outcome < CHK_M_OUTCOMES) {
    ngx_http_chk_add(CHK_M_DECISIONS + outcome, 1);
  }

  action = chk_gate_check_action(c);
  if (action.len > 0) {
    ngx_http_chk_add(ngx_http_chk_action_word(action), 1);
  }

  cause = chk_gate_check_cause(c);
  if (cause == CHK_GATE_CAUSE_OVERLOAD) {
    /* No failure of the daemon's: counted apart, by what ran out. */
    reason = chk_gate_check_overload_reason(c);
    if (reason > 0 && reason < CHK_M_REASONS) {
      ngx_http_chk_add(CHK_M_OVERLOAD + reason, 1);
    }
  } else if (cause > 0 && cause < CHK_M_CAUSES) {
    ngx_http_chk_add(CHK_M_CAUSE + cause, 1);
    step = chk_gate_check_step(c);
    kind = chk_gate_check_kind(c);
    if (cause == CHK_GATE_CAUSE_EXCHANGE && step > 0 && step < CHK_M_STEPS && kind > 0 &&
        kind < CHK_M_KINDS) {
      ngx_http_chk_add(CHK_M_FAILURES + step * CHK_M_KINDS + kind, 1);
    }
  }

  n = chk_gate_check_dropped(c);
  if (n > 0) {
    ngx_http_chk_add(CHK_M_DROPPED, n);
  }
  n = chk_gate_check_fields_cut(c);
  if (n > 0) {
    ngx_http_chk_add(CHK_M_FIELDS_CUT, n);
  }
  n = chk_gate_check_fields_dropped(c);
  if (n > 0) {
    ngx_http_chk_add(CHK_M_FIELDS_DROPPED, n);
  }

  if (chk_gate_check_remembered(c)) {
    ngx_http_chk_add(CHK_M_REFUSALS_SERVED, 1);
  }
  if (r != NULL) {
    n = chk_gate_refusals_count(r);
    if (n != ngx_http_chk_refusal_entries) {
      /* Modular: a shrinking memory adds the two's complement. */
      ngx_http_chk_add(CHK_M_REFUSALS_ENTRIES,
                       (ngx_atomic_uint_t)n - (ngx_atomic_uint_t)ngx_http_chk_refusal_entries);
      ngx_http_chk_refusal_entries = n;
    }
    evicted = chk_gate_refusals_evicted(r);
    if (evicted > ngx_http_chk_refusal_evicted) {
      ngx_http_chk_add(CHK_M_REFUSALS_EVICTED, evicted - ngx_http_chk_refusal_evicted);
      ngx_http_chk_refusal_evicted = evicted;
    }
  }
}

void ngx_http_chk_metrics_overload(int reason) {
  if (ngx_http_chk_slot == NULL) {
    return;
  }
  ngx_http_chk_add(CHK_M_DECISIONS + CHK_GATE_OVERLOAD, 1);
  if (reason > 0 && reason < CHK_M_REASONS) {
    ngx_http_chk_add(CHK_M_OVERLOAD + reason, 1);
  }
}

void ngx_http_chk_metrics_exchange(uint64_t took_ns, ngx_uint_t answered) {
  ngx_uint_t i;

  if (ngx_http_chk_slot == NULL) {
    return;
  }

  /* Each observation in its first bucket (le: at most); the scrape makes
   * them cumulative. */
  for (i = 0; i < CHK_M_BUCKETS && took_ns > ngx_http_chk_buckets[i].ns; i++) {
  }
  ngx_http_chk_add(CHK_M_BUCKET + i, 1);
  ngx_http_chk_add(CHK_M_LATENCY_NS, took_ns);
  ngx_http_chk_add(CHK_M_LATENCY_COUNT, 1);
  ngx_http_chk_shm->ready = answered ? 1 : 0;
}

void ngx_http_chk_metrics_in_flight(ngx_int_t delta) {
  if (ngx_http_chk_slot == NULL) {
    return;
  }
  ngx_http_chk_add(CHK_M_IN_FLIGHT, delta);
}

/* ---- The text ----------------------------------------------------------- */

/* Each series' line is far shorter than this; the core's names are short. */
#define CHK_M_LINE 192
#define CHK_M_LINES                                                                                \
  (CHK_M_OUTCOMES + CHK_M_ACTIONS + 1 + CHK_M_CAUSES + CHK_M_REASONS + CHK_M_STEPS * CHK_M_KINDS + \
   CHK_M_BUCKETS + 4 + 22 * 3)

static u_char* ngx_http_chk_family(u_char* p, u_char* end, const char* name, const char* type,
                                   const char* help) {
  return ngx_slprintf(p, end, "# HELP chk_nginx_%s %s\n# TYPE chk_nginx_%s %s\n", name, help, name,
                      type);
}

static u_char* ngx_http_chk_plain(u_char* p, u_char* end, const char* name, const char* type,
                                  const char* help, ngx_atomic_uint_t v, ngx_uint_t is_signed) {
  p = ngx_http_chk_family(p, end, name, type, help);
  if (is_signed) {
    return ngx_slprintf(p, end, "chk_nginx_%s %A\n", name, (ngx_atomic_int_t)v);
  }
  return ngx_slprintf(p, end, "chk_nginx_%s %uA\n", name, v);
}

static u_char* ngx_http_chk_labelled(u_char* p, u_char* end, const char* name, const char* label,
                                     chk_text value, ngx_atomic_uint_t v) {
  return ngx_slprintf(p, end, "chk_nginx_%s{%s=\"%*s\"} %uA\n", name, label, value.len, value.ptr,
                      v);
}

/* The verdict cache's counters live in its own zone (chk_cache_zone); all
 * zero without one, so that a dashboard's series are there either way. */
static u_char* ngx_http_chk_cache_text(u_char* p, u_char* end,
                                       const ngx_http_chk_cache_stats_t* c) {
  p = ngx_http_chk_plain(p, end, "cache_hits_total", "counter",
                         "Verdicts answered from the cache instead of asking", c->hits, 0);
  p = ngx_http_chk_plain(p, end, "cache_misses_total", "counter",
                         "Cache lookups that found no fresh verdict", c->misses, 0);
  p = ngx_http_chk_plain(p, end, "cache_stale_total", "counter",
                         "Stale verdicts served while the daemon failed", c->stale_served, 0);
  p = ngx_http_chk_plain(p, end, "cache_evictions_total", "counter",
                         "Cached verdicts dropped before their time to make room", c->evictions, 0);
  p = ngx_http_chk_plain(p, end, "cache_bytes", "gauge", "Bytes the cached verdicts hold", c->bytes,
                         0);
  return ngx_http_chk_plain(p, end, "cache_entries", "gauge", "Verdicts in the cache", c->entries,
                            0);
}

static u_char* ngx_http_chk_text(u_char* p, u_char* end, const ngx_atomic_uint_t* w,
                                 ngx_atomic_uint_t ready) {
  int i, j;
  chk_text name, kind;
  ngx_atomic_uint_t cumulative;

  p = ngx_http_chk_family(p, end, "decisions_total", "counter", "Verdicts answered, by outcome");
  for (i = 0; i < CHK_M_OUTCOMES; i++) {
    name = chk_gate_outcome_name(i);
    if (name.len == 0) {
      break;
    }
    p = ngx_http_chk_labelled(p, end, "decisions_total", "outcome", name, w[CHK_M_DECISIONS + i]);
  }

  p = ngx_http_chk_family(p, end, "actions_total", "counter", "Daemon answers acted on, by action");
  for (i = 0; i < CHK_M_ACTIONS; i++) {
    name = chk_action_name(i);
    if (name.len == 0) {
      break;
    }
    p = ngx_http_chk_labelled(p, end, "actions_total", "action", name, w[CHK_M_ACTION + i]);
  }
  name.ptr = "other";
  name.len = sizeof("other") - 1;
  p = ngx_http_chk_labelled(p, end, "actions_total", "action", name,
                            w[CHK_M_ACTION + CHK_M_ACTIONS]);

  p = ngx_http_chk_family(p, end, "exchange_failures_total", "counter",
                          "Failed daemon exchanges, by the client library's step and kind");
  for (i = 1; i < CHK_M_STEPS; i++) {
    name = chk_step_name(i);
    if (name.len == 0) {
      break;
    }
    for (j = 1; j < CHK_M_KINDS; j++) {
      kind = chk_kind_name(j);
      if (kind.len == 0) {
        break;
      }
      p = ngx_slprintf(p, end, "chk_nginx_exchange_failures_total{step=\"%*s\",kind=\"%*s\"} %uA\n",
                       name.len, name.ptr, kind.len, kind.ptr,
                       w[CHK_M_FAILURES + i * CHK_M_KINDS + j]);
    }
  }

  p = ngx_http_chk_family(p, end, "failures_total", "counter",
                          "Verdicts of the failure policy, by cause");
  for (i = 1; i < CHK_M_CAUSES; i++) {
    name = chk_gate_cause_name(i);
    if (name.len == 0) {
      break;
    }
    if (i == CHK_GATE_CAUSE_OVERLOAD) {
      continue; /* counted by reason below */
    }
    p = ngx_http_chk_labelled(p, end, "failures_total", "cause", name, w[CHK_M_CAUSE + i]);
  }

  p = ngx_http_chk_family(p, end, "overload_total", "counter",
                          "Verdicts refused for the gate's own resources, by what ran out");
  for (i = 1; i < CHK_M_REASONS; i++) {
    name = chk_gate_overload_reason_name(i);
    if (name.len == 0) {
      break;
    }
    p = ngx_http_chk_labelled(p, end, "overload_total", "reason", name, w[CHK_M_OVERLOAD + i]);
  }

  p = ngx_http_chk_plain(p, end, "refusals_remembered_total", "counter",
                         "Daemon failures answered with a refusal remembered for the address",
                         w[CHK_M_REFUSALS_SERVED], 0);
  p = ngx_http_chk_plain(p, end, "refusals_evictions_total", "counter",
                         "Refusals forgotten before their age to make room",
                         w[CHK_M_REFUSALS_EVICTED], 0);
  p = ngx_http_chk_plain(p, end, "refusals_entries", "gauge", "Addresses in the refusal memory",
                         w[CHK_M_REFUSALS_ENTRIES], 1);
  p = ngx_http_chk_plain(p, end, "dropped_fields_total", "counter",
                         "Daemon headers and real addresses left out for bytes HTTP forbids",
                         w[CHK_M_DROPPED], 0);
  p = ngx_http_chk_plain(p, end, "request_fields_cut_total", "counter",
                         "Required request texts cut to fit the daemon's frame",
                         w[CHK_M_FIELDS_CUT], 0);
  p = ngx_http_chk_plain(p, end, "request_fields_dropped_total", "counter",
                         "Header entries and locales left out to fit the daemon's frame",
                         w[CHK_M_FIELDS_DROPPED], 0);

  p = ngx_http_chk_family(p, end, "exchange_seconds", "histogram",
                          "Daemon exchange latency, failures included");
  p = ngx_slprintf(p, end, "chk_nginx_exchange_seconds_count %uA\n", w[CHK_M_LATENCY_COUNT]);
  p = ngx_slprintf(p, end, "chk_nginx_exchange_seconds_sum %uA.%09uA\n",
                   w[CHK_M_LATENCY_NS] / 1000000000u, w[CHK_M_LATENCY_NS] % 1000000000u);
  cumulative = 0;
  for (i = 0; i < CHK_M_BUCKETS; i++) {
    cumulative += w[CHK_M_BUCKET + i];
    p = ngx_slprintf(p, end, "chk_nginx_exchange_seconds_bucket{le=\"%s\"} %uA\n",
                     ngx_http_chk_buckets[i].le, cumulative);
  }
  cumulative += w[CHK_M_BUCKET + CHK_M_BUCKETS];
  p = ngx_slprintf(p, end, "chk_nginx_exchange_seconds_bucket{le=\"+Inf\"} %uA\n", cumulative);

  p = ngx_http_chk_plain(p, end, "exchanges_in_flight", "gauge", "Daemon exchanges in flight",
                         w[CHK_M_IN_FLIGHT], 1);
  p = ngx_http_chk_family(p, end, "build_info", "gauge",
                          "The module's version, as a label; always 1");
  p = ngx_slprintf(p, end, "chk_nginx_build_info{version=\"%d.%d.%d\"} 1\n",
                   CHK_CLIENT_VERSION_MAJOR, CHK_CLIENT_VERSION_MINOR, CHK_CLIENT_VERSION_PATCH);
  p = ngx_http_chk_plain(p, end, "ready", "gauge",
                         "1 when the last daemon exchange (a verdict's) was answered", ready, 0);
  return p;
}

static ngx_int_t ngx_http_chk_metrics_handler(ngx_http_request_t* r) {
  size_t size;
  ngx_int_t rc;
  ngx_buf_t* b;
  ngx_uint_t s, i;
  ngx_chain_t out;
  ngx_atomic_uint_t* w;
  ngx_http_chk_cache_stats_t cache;

  if (!(r->method & (NGX_HTTP_GET | NGX_HTTP_HEAD))) {
    return NGX_HTTP_NOT_ALLOWED;
  }

  rc = ngx_http_discard_request_body(r);
  if (rc != NGX_OK) {
    return rc;
  }

  if (ngx_http_chk_shm == NULL) {
    return NGX_HTTP_SERVICE_UNAVAILABLE;
  }

  w = ngx_pcalloc(r->pool, CHK_M_WORDS * sizeof(ngx_atomic_uint_t));
  size = CHK_M_LINES * CHK_M_LINE;
  b = ngx_create_temp_buf(r->pool, size);
  if (w == NULL || b == NULL) {
    return NGX_HTTP_INTERNAL_SERVER_ERROR;
  }

  /* Each word is read whole (aligned); the sum is of each worker's count at
   * some moment during the scrape, as any scrape of live counters is. */
  for (s = 0; s < CHK_M_SLOTS; s++) {
    for (i = 0; i < CHK_M_WORDS; i++) {
      w[i] += ngx_http_chk_shm->slot[s][i];
    }
  }

  ngx_http_chk_cache_stats((ngx_cycle_t*)ngx_cycle, &cache);
  if (cache.on) {
    /* The memory of refusals is the zone's then, for all workers. */
    w[CHK_M_REFUSALS_ENTRIES] = cache.refusals;
    w[CHK_M_REFUSALS_EVICTED] = cache.refusal_evictions;
  }
  b->last = ngx_http_chk_text(b->pos, b->end, w, ngx_http_chk_shm->ready);
  b->last = ngx_http_chk_cache_text(b->last, b->end, &cache);
  if (b->last == b->end) {
    /* Never with the names of today's core: the bound above has room. */
    ngx_log_error(NGX_LOG_ALERT, r->connection->log, 0,
                  "chk: the metrics' text outgrew its buffer");
    return NGX_HTTP_INTERNAL_SERVER_ERROR;
  }
  b->last_buf = (r == r->main) ? 1 : 0;
  b->last_in_chain = 1;

  r->headers_out.status = NGX_HTTP_OK;
  r->headers_out.content_length_n = b->last - b->pos;
  ngx_str_set(&r->headers_out.content_type, "text/plain; version=0.0.4");
  r->headers_out.content_type_len = r->headers_out.content_type.len;
  r->headers_out.content_type_lowcase = NULL;

  if (r->method == NGX_HTTP_HEAD) {
    r->header_only = 1;
  }

  rc = ngx_http_send_header(r);
  if (rc == NGX_ERROR || rc > NGX_OK || r->header_only) {
    return rc;
  }

  out.buf = b;
  out.next = NULL;
  return ngx_http_output_filter(r, &out);
}

char* ngx_http_chk_metrics_directive(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_http_core_loc_conf_t* clcf;

  (void)cmd;
  (void)conf;

  clcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module);
  if (clcf->handler == ngx_http_chk_metrics_handler) {
    return "is duplicate";
  }
  clcf->handler = ngx_http_chk_metrics_handler;

  return NGX_CONF_OK;
}
