/*
 * The module's counters, summed over every worker in one shared-memory zone
 * ("chk_metrics"), and the `chk_metrics` status handler that serves them in
 * the Prometheus text format under the gate's names with the prefix
 * "chk_nginx_" (ngx_http_chk_module(5), METRICS). Counting takes no lock: each
 * worker adds to its own slot of the zone with atomic adds. The zone outlives
 * `nginx -s reload` while its size and layout stay the same.
 *
 * Every other part of the module counts through these functions only; each is
 * a no-op in a process without the zone.
 */
#ifndef NGX_HTTP_CHK_METRICS_H_
#define NGX_HTTP_CHK_METRICS_H_

#include <chk/gate.h>
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>

/* The module's own functions across its files: not exported from the shared
 * object, which gives nginx its module tables only. */
#define NGX_HTTP_CHK_LOCAL __attribute__((visibility("hidden")))

/* Postconfiguration: adds the zone to the cycle, tagged with `tag` (the
 * module); NULL when out of memory. */
NGX_HTTP_CHK_LOCAL ngx_shm_zone_t* ngx_http_chk_metrics_zone(ngx_conf_t* cf, void* tag);

/* A worker's start and end: the zone it counts into (NULL: none); at the end
 * it takes back what it holds of the gauges (addresses remembered). */
NGX_HTTP_CHK_LOCAL void ngx_http_chk_metrics_init_process(ngx_shm_zone_t* zone);
NGX_HTTP_CHK_LOCAL void ngx_http_chk_metrics_exit_process(void);

/* The `chk_metrics` directive (a location's content handler). */
NGX_HTTP_CHK_LOCAL char* ngx_http_chk_metrics_directive(ngx_conf_t* cf, ngx_command_t* cmd,
                                                        void* conf);

/* A monotonic time in nanoseconds, for an exchange's latency. */
NGX_HTTP_CHK_LOCAL uint64_t ngx_http_chk_metrics_now(void);

/* One verdict answered, from the done check `c`: its outcome, its action when
 * it acted on one, its cause (and step and kind) when it is the failure
 * policy's or what a remembered refusal stood in for, its reason when it is
 * overload, the daemon fields left out; then the request fields cut and left
 * out to fit the frame, and the refusal memory `r` (NULL: none) after the
 * verdict went through it. */
NGX_HTTP_CHK_LOCAL void ngx_http_chk_metrics_verdict(const chk_gate_check* c,
                                                     const chk_gate_refusals* r);

/* An overload verdict that the module answers on its own, with no verdict of
 * the core's behind it: `reason` a CHK_GATE_OVERLOAD_*. */
NGX_HTTP_CHK_LOCAL void ngx_http_chk_metrics_overload(int reason);

/* An exchange with the daemon ended after `took_ns`; `answered`: the daemon
 * answered (the ready gauge). */
NGX_HTTP_CHK_LOCAL void ngx_http_chk_metrics_exchange(uint64_t took_ns, ngx_uint_t answered);

/* Exchanges in flight changed by `delta` (+1 when one starts waiting on the
 * loop, -1 when it ends). */
NGX_HTTP_CHK_LOCAL void ngx_http_chk_metrics_in_flight(ngx_int_t delta);

#endif /* NGX_HTTP_CHK_METRICS_H_ */
