/*
 * The verdict cache of ngx_http_chk_module: one shared-memory zone for all
 * workers (chk_cache_zone NAME SIZE), entries by the core's key (address, uid,
 * captcha, host), each the daemon's answer as the core stores it, in nginx's
 * slab allocator, a red-black tree by the key's hash and a queue from the most
 * to the least recently used. The zone's size is the bound: an entry that does
 * not fit makes room by evicting the least recently used; nothing fails a
 * request. The zone's mutex is held around the tree and queue only; the
 * counters are atomics in its header.
 */
#ifndef NGX_HTTP_CHK_CACHE_H_INCLUDED_
#define NGX_HTTP_CHK_CACHE_H_INCLUDED_

#include <chk/gate.h>
#include <ngx_config.h>
#include <ngx_core.h>

/* Shared between the module's own sources only: the module exports nginx's
 * tables and nothing else. */
#pragma GCC visibility push(hidden)

typedef struct {
  uint64_t hits;              /* fresh entries served instead of asking */
  uint64_t misses;            /* lookups that found no fresh entry */
  uint64_t stale_served;      /* stale entries served while the daemon failed */
  uint64_t evictions;         /* entries dropped before their time to make room */
  uint64_t bytes;             /* bytes of the zone the entries hold (refusals too) */
  uint64_t entries;           /* entries held */
  uint64_t refusals;          /* refusals remembered, for all workers */
  uint64_t refusal_evictions; /* refusals dropped to make room */
  ngx_uint_t on;              /* a zone is configured (all zeros otherwise) */
} ngx_http_chk_cache_stats_t;

/* The cycle's zone (set by chk_cache_zone); NULL: none. */
ngx_shm_zone_t* ngx_http_chk_cache_zone_of(ngx_cycle_t* cycle);

/* The counters of the cycle's zone, read without its lock. */
void ngx_http_chk_cache_stats(ngx_cycle_t* cycle, ngx_http_chk_cache_stats_t* out);

/* chk_cache_zone NAME SIZE: `conf` points at the main configuration's
 * ngx_shm_zone_t* (cmd->offset). */
char* ngx_http_chk_cache_zone_directive(ngx_conf_t* cf, ngx_command_t* cmd, void* conf);

/* The hash of a key that the functions below take with it: made once per
 * request. */
ngx_uint_t ngx_http_chk_cache_hash(chk_text key);

/* Copies a fresh entry for `key` (younger than ttl_ms) into buf[0, cap) and
 * gives its length, counting a hit (the caller takes it back with
 * ngx_http_chk_cache_unhit when the entry turns out unusable); 0 and a miss
 * counted when there is none. */
size_t ngx_http_chk_cache_fresh(ngx_shm_zone_t* zone, chk_text key, ngx_uint_t hash,
                                ngx_msec_t ttl_ms, u_char* buf, size_t cap);
void ngx_http_chk_cache_unhit(ngx_shm_zone_t* zone);

/* A request that waited for another's exchange took its verdict: a hit (the
 * miss was the other's). NULL: nothing. */
void ngx_http_chk_cache_collapsed(ngx_shm_zone_t* zone);

/* As above for a stale entry (younger than stale_ms), counted as served stale
 * only once the caller has used it: ngx_http_chk_cache_stale_served. */
size_t ngx_http_chk_cache_stale(ngx_shm_zone_t* zone, chk_text key, ngx_uint_t hash,
                                ngx_msec_t stale_ms, u_char* buf, size_t cap);
void ngx_http_chk_cache_stale_served(ngx_shm_zone_t* zone);

/* Keeps `entry` under `key`, in place of what was there, evicting the least
 * recently used entries while the zone has no room; an entry that cannot be
 * kept at all is left out (nothing fails). */
void ngx_http_chk_cache_put(ngx_shm_zone_t* zone, chk_text key, ngx_uint_t hash,
                            const u_char* entry, size_t n, ngx_log_t* log);

/* The memory of refusals, for all workers, in the same zone: entries by the
 * visitor's address with the status of the daemon's last refusal of it, LRU
 * with the verdicts. The status of a refusal of `address` younger than age_ms;
 * 0 for none. */
int ngx_http_chk_cache_refusal(ngx_shm_zone_t* zone, chk_text address, ngx_msec_t age_ms);
/* What a verdict taught (chk_gate_check_refusal): a status to remember from
 * now, or CHK_GATE_REFUSAL_FORGET. */
void ngx_http_chk_cache_refused(ngx_shm_zone_t* zone, chk_text address, int status, ngx_log_t* log);

#pragma GCC visibility pop

#endif /* NGX_HTTP_CHK_CACHE_H_INCLUDED_ */
