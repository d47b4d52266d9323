/*
 * The verdict cache's zone (see ngx_http_chk_cache.h). Laid out as limit_req
 * and the SSL session cache keep theirs: a header in the zone holds the tree,
 * the queue and the counters; each entry is one slab allocation holding its
 * node, its key and its stored answer. The memory of refusals shares the tree
 * and the queue: an entry of its kind holds an address and a status, so that
 * verdicts and refusals make room for each other by the same rule.
 */

#include "ngx_http_chk_cache.h"

#include <ngx_http.h>

/* A longer key (a visitor's very long uid, say) is never kept: it costs the
 * zone more than one visitor's exchange is worth, and it could crowd out many
 * others. */
#define CHK_CACHE_KEY_MAX 4096

extern ngx_module_t ngx_http_chk_module;

typedef struct {
  ngx_rbtree_t tree;
  ngx_rbtree_node_t sentinel;
  ngx_queue_t lru; /* most recently used first */
  ngx_atomic_t hits;
  ngx_atomic_t misses;
  ngx_atomic_t stale_served;
  ngx_atomic_t evictions;
  ngx_atomic_t bytes;
  ngx_atomic_t entries;
  ngx_atomic_t refusals;          /* refusal entries held */
  ngx_atomic_t refusal_evictions; /* refusal entries dropped to make room */
} ngx_http_chk_cache_sh_t;

/* An entry's kind: the same bytes as a verdict's key and as an address are
 * two entries. */
#define CHK_CACHE_VERDICT 0
#define CHK_CACHE_REFUSAL 1

typedef struct {
  ngx_http_chk_cache_sh_t* sh;
  ngx_slab_pool_t* shpool;
} ngx_http_chk_cache_ctx_t;

typedef struct {
  ngx_rbtree_node_t node; /* key: the key's hash */
  ngx_queue_t queue;
  ngx_msec_t put; /* nginx's monotonic clock, the same in every worker */
  size_t size;    /* the allocation's, for the byte count */
  uint16_t key_len;
  uint16_t entry_len;
  u_char kind;    /* CHK_CACHE_VERDICT or CHK_CACHE_REFUSAL */
  u_char data[1]; /* the key, then the entry (a refusal's: its status, 2 bytes) */
} ngx_http_chk_cache_node_t;

static ngx_int_t ngx_http_chk_cache_compare(ngx_http_chk_cache_node_t* n, ngx_uint_t kind,
                                            const u_char* key, size_t len) {
  if (n->kind != kind) {
    return n->kind < kind ? -1 : 1;
  }
  if (n->key_len != len) {
    return n->key_len < len ? -1 : 1;
  }
  return ngx_memcmp(n->data, key, len);
}

/* Where the next insert links its node, found by the walk that looked for
 * the key (ngx_http_chk_cache_seek) under the same hold of the mutex: one walk
 * for both. NULL: the insert walks itself. A worker is one thread. */
static ngx_rbtree_node_t** ngx_http_chk_cache_link;
static ngx_rbtree_node_t* ngx_http_chk_cache_parent;

static void ngx_http_chk_cache_insert_value(ngx_rbtree_node_t* temp, ngx_rbtree_node_t* node,
                                            ngx_rbtree_node_t* sentinel) {
  ngx_rbtree_node_t** p;
  ngx_http_chk_cache_node_t *n, *t;

  if (ngx_http_chk_cache_link != NULL) {
    p = ngx_http_chk_cache_link;
    temp = ngx_http_chk_cache_parent;
    ngx_http_chk_cache_link = NULL;
    goto linked;
  }

  for (;;) {
    if (node->key < temp->key) {
      p = &temp->left;
    } else if (node->key > temp->key) {
      p = &temp->right;
    } else {
      n = (ngx_http_chk_cache_node_t*)node;
      t = (ngx_http_chk_cache_node_t*)temp;
      p = ngx_http_chk_cache_compare(n, t->kind, t->data, t->key_len) < 0 ? &temp->left
                                                                          : &temp->right;
    }

    if (*p == sentinel) {
      break;
    }
    temp = *p;
  }

linked:
  *p = node;
  node->parent = temp;
  node->left = sentinel;
  node->right = sentinel;
  ngx_rbt_red(node);
}

static ngx_http_chk_cache_node_t* ngx_http_chk_cache_find(ngx_http_chk_cache_sh_t* sh,
                                                          ngx_uint_t kind, ngx_uint_t hash,
                                                          const u_char* key, size_t len) {
  ngx_int_t rc;
  ngx_rbtree_node_t *node, *sentinel;
  ngx_http_chk_cache_node_t* n;

  node = sh->tree.root;
  sentinel = sh->tree.sentinel;

  while (node != sentinel) {
    if (hash < node->key) {
      node = node->left;
      continue;
    }
    if (hash > node->key) {
      node = node->right;
      continue;
    }
    n = (ngx_http_chk_cache_node_t*)node;
    rc = ngx_http_chk_cache_compare(n, kind, key, len);
    if (rc == 0) {
      return n;
    }
    node = rc > 0 ? node->left : node->right;
  }

  return NULL;
}

/* As ngx_http_chk_cache_find, and where there is none, where it would be
 * linked (*at, under *parent), as ngx_http_chk_cache_insert_value would
 * walk to it. */
static ngx_http_chk_cache_node_t* ngx_http_chk_cache_seek(ngx_http_chk_cache_sh_t* sh,
                                                          ngx_uint_t kind, ngx_uint_t hash,
                                                          const u_char* key, size_t len,
                                                          ngx_rbtree_node_t*** at,
                                                          ngx_rbtree_node_t** parent) {
  ngx_int_t rc;
  ngx_rbtree_node_t **p, *node, *sentinel;

  sentinel = sh->tree.sentinel;
  p = &sh->tree.root;
  *parent = NULL;

  while (*p != sentinel) {
    node = *p;
    if (hash < node->key) {
      p = &node->left;
    } else if (hash > node->key) {
      p = &node->right;
    } else {
      rc = ngx_http_chk_cache_compare((ngx_http_chk_cache_node_t*)node, kind, key, len);
      if (rc == 0) {
        return (ngx_http_chk_cache_node_t*)node;
      }
      p = rc > 0 ? &node->left : &node->right;
    }
    *parent = node;
  }

  *at = p;
  return NULL;
}

/* The slab allocator's piece for `size` bytes (ngx_slab_alloc's rounding: a
 * power of two from 8 up to half a page, else whole pages). */
static size_t ngx_http_chk_cache_piece(size_t size) {
  size_t piece;

  if (size > ngx_pagesize / 2) {
    return ngx_align(size, ngx_pagesize);
  }
  for (piece = 8; piece < size; piece <<= 1) {
  }
  return piece;
}

/* Takes `n` out of the tree, the queue and the counts; its memory stays.
 * Under the zone's mutex. */
static void ngx_http_chk_cache_unlink(ngx_http_chk_cache_ctx_t* ctx, ngx_http_chk_cache_node_t* n) {
  ngx_queue_remove(&n->queue);
  ngx_rbtree_delete(&ctx->sh->tree, &n->node);
  ctx->sh->bytes -= n->size;
  if (n->kind == CHK_CACHE_REFUSAL) {
    ctx->sh->refusals--;
  } else {
    ctx->sh->entries--;
  }
}

/* Under the zone's mutex. */
static void ngx_http_chk_cache_remove(ngx_http_chk_cache_ctx_t* ctx, ngx_http_chk_cache_node_t* n) {
  ngx_http_chk_cache_unlink(ctx, n);
  ngx_slab_free_locked(ctx->shpool, n);
}

/* Four bytes a step: the key is hashed on every request. */
ngx_uint_t ngx_http_chk_cache_hash(chk_text key) {
  return ngx_murmur_hash2((u_char*)key.ptr, key.len);
}

static ngx_int_t ngx_http_chk_cache_init_zone(ngx_shm_zone_t* zone, void* data) {
  ngx_http_chk_cache_ctx_t* octx = data;
  ngx_http_chk_cache_ctx_t* ctx = zone->data;
  size_t len;

  /* A reload with the zone's name and size unchanged: the entries stay. */
  if (octx != NULL) {
    ctx->sh = octx->sh;
    ctx->shpool = octx->shpool;
    return NGX_OK;
  }

  ctx->shpool = (ngx_slab_pool_t*)zone->shm.addr;

  if (zone->shm.exists) {
    ctx->sh = ctx->shpool->data;
    return NGX_OK;
  }

  ctx->sh = ngx_slab_alloc(ctx->shpool, sizeof(ngx_http_chk_cache_sh_t));
  if (ctx->sh == NULL) {
    return NGX_ERROR;
  }
  ngx_memzero(ctx->sh, sizeof(ngx_http_chk_cache_sh_t));
  ctx->shpool->data = ctx->sh;

  ngx_rbtree_init(&ctx->sh->tree, &ctx->sh->sentinel, ngx_http_chk_cache_insert_value);
  ngx_queue_init(&ctx->sh->lru);

  len = sizeof(" in chk_cache_zone \"\"") + zone->shm.name.len;
  ctx->shpool->log_ctx = ngx_slab_alloc(ctx->shpool, len);
  if (ctx->shpool->log_ctx == NULL) {
    return NGX_ERROR;
  }
  ngx_sprintf(ctx->shpool->log_ctx, " in chk_cache_zone \"%V\"%Z", &zone->shm.name);
  /* A full zone is the normal case here (the least recently used goes), not
   * news for the error log. */
  ctx->shpool->log_nomem = 0;

  return NGX_OK;
}

char* ngx_http_chk_cache_zone_directive(ngx_conf_t* cf, ngx_command_t* cmd, void* conf) {
  ngx_shm_zone_t** slot = (ngx_shm_zone_t**)((char*)conf + cmd->offset);
  ngx_str_t* value;
  ssize_t size;
  ngx_shm_zone_t* zone;
  ngx_http_chk_cache_ctx_t* ctx;

  if (*slot != NULL) {
    return "is duplicate";
  }

  value = cf->args->elts;
  if (value[1].len == 0) {
    return "is invalid: want a zone's name";
  }

  size = ngx_parse_size(&value[2]);
  if (size == NGX_ERROR || size < (ssize_t)(8 * ngx_pagesize)) {
    ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                       "\"%V\" directive is invalid: want a size of at least %uz, not \"%V\"",
                       &cmd->name, (size_t)(8 * ngx_pagesize), &value[2]);
    return NGX_CONF_ERROR;
  }

  ctx = ngx_pcalloc(cf->pool, sizeof(ngx_http_chk_cache_ctx_t));
  if (ctx == NULL) {
    return NGX_CONF_ERROR;
  }

  zone = ngx_shared_memory_add(cf, &value[1], (size_t)size, &ngx_http_chk_module);
  if (zone == NULL) {
    return NGX_CONF_ERROR;
  }
  if (zone->data != NULL) {
    return "is invalid: the zone's name is taken";
  }

  zone->init = ngx_http_chk_cache_init_zone;
  zone->data = ctx;
  *slot = zone;

  return NGX_CONF_OK;
}

static size_t ngx_http_chk_cache_get(ngx_shm_zone_t* zone, chk_text key, ngx_uint_t hash,
                                     ngx_msec_t age, u_char* buf, size_t cap) {
  size_t n;
  ngx_msec_int_t since;
  ngx_http_chk_cache_ctx_t* ctx = zone->data;
  ngx_http_chk_cache_node_t* e;

  if (key.len == 0 || key.len > CHK_CACHE_KEY_MAX || age == 0) {
    return 0;
  }

  n = 0;

  ngx_shmtx_lock(&ctx->shpool->mutex);

  e = ngx_http_chk_cache_find(ctx->sh, CHK_CACHE_VERDICT, hash, (const u_char*)key.ptr, key.len);
  if (e != NULL) {
    since = (ngx_msec_int_t)(ngx_current_msec - e->put);
    if (since < 0) {
      since = 0;
    }
    if ((ngx_msec_t)since < age && e->entry_len <= cap) {
      n = e->entry_len;
      ngx_memcpy(buf, e->data + e->key_len, n);
      ngx_queue_remove(&e->queue);
      ngx_queue_insert_head(&ctx->sh->lru, &e->queue);
    }
  }

  ngx_shmtx_unlock(&ctx->shpool->mutex);

  return n;
}

size_t ngx_http_chk_cache_fresh(ngx_shm_zone_t* zone, chk_text key, ngx_uint_t hash,
                                ngx_msec_t ttl_ms, u_char* buf, size_t cap) {
  ngx_http_chk_cache_ctx_t* ctx = zone->data;
  size_t n;

  n = ngx_http_chk_cache_get(zone, key, hash, ttl_ms, buf, cap);
  (void)ngx_atomic_fetch_add(n > 0 ? &ctx->sh->hits : &ctx->sh->misses, 1);
  return n;
}

void ngx_http_chk_cache_unhit(ngx_shm_zone_t* zone) {
  ngx_http_chk_cache_ctx_t* ctx = zone->data;

  (void)ngx_atomic_fetch_add(&ctx->sh->hits, (ngx_atomic_int_t)-1);
  (void)ngx_atomic_fetch_add(&ctx->sh->misses, 1);
}

void ngx_http_chk_cache_collapsed(ngx_shm_zone_t* zone) {
  ngx_http_chk_cache_ctx_t* ctx;

  if (zone == NULL) {
    return;
  }
  ctx = zone->data;
  (void)ngx_atomic_fetch_add(&ctx->sh->hits, 1);
}

size_t ngx_http_chk_cache_stale(ngx_shm_zone_t* zone, chk_text key, ngx_uint_t hash,
                                ngx_msec_t stale_ms, u_char* buf, size_t cap) {
  return ngx_http_chk_cache_get(zone, key, hash, stale_ms, buf, cap);
}

void ngx_http_chk_cache_stale_served(ngx_shm_zone_t* zone) {
  ngx_http_chk_cache_ctx_t* ctx = zone->data;

  (void)ngx_atomic_fetch_add(&ctx->sh->stale_served, 1);
}

/* Keeps an entry of `kind`, in place of the one with its key. The memory
 * first (making room changes the tree), then one walk that finds the old
 * entry or the new one's place. */
static void ngx_http_chk_cache_keep(ngx_shm_zone_t* zone, ngx_uint_t kind, chk_text key,
                                    ngx_uint_t hash, const u_char* entry, size_t n,
                                    ngx_log_t* log) {
  size_t size;
  ngx_queue_t* q;
  ngx_rbtree_node_t **at, *parent;
  ngx_http_chk_cache_ctx_t* ctx = zone->data;
  ngx_http_chk_cache_node_t *e, *old;

  size = offsetof(ngx_http_chk_cache_node_t, data) + key.len + n;

  ngx_shmtx_lock(&ctx->shpool->mutex);

  /* A zone full of other entries: the least recently used make room, one at a
   * time, until the slab allocator has a piece of this size; one whose piece
   * is this size's is taken over whole (the usual case: entries are alike). */
  for (;;) {
    e = ngx_slab_alloc_locked(ctx->shpool, size);
    if (e != NULL || ngx_queue_empty(&ctx->sh->lru)) {
      break;
    }
    q = ngx_queue_last(&ctx->sh->lru);
    e = ngx_queue_data(q, ngx_http_chk_cache_node_t, queue);
    if (e->kind == CHK_CACHE_REFUSAL) {
      ctx->sh->refusal_evictions++;
    } else {
      ctx->sh->evictions++;
    }
    if (ngx_http_chk_cache_piece(e->size) == ngx_http_chk_cache_piece(size)) {
      ngx_http_chk_cache_unlink(ctx, e);
      break;
    }
    ngx_http_chk_cache_remove(ctx, e);
    e = NULL;
  }

  if (e == NULL) {
    ngx_shmtx_unlock(&ctx->shpool->mutex);
    ngx_log_debug0(NGX_LOG_DEBUG_HTTP, log, 0, "chk: cache entry left out, the zone is too small");
    return;
  }

  old = ngx_http_chk_cache_seek(ctx->sh, kind, hash, (const u_char*)key.ptr, key.len, &at, &parent);
  if (old != NULL) {
    /* Replaced (the tree changes: the insert walks again). */
    ngx_http_chk_cache_remove(ctx, old);
  } else if (parent != NULL) {
    ngx_http_chk_cache_link = at;
    ngx_http_chk_cache_parent = parent;
  }

  e->node.key = hash;
  e->put = ngx_current_msec;
  e->size = size;
  e->key_len = (uint16_t)key.len;
  e->entry_len = (uint16_t)n;
  e->kind = (u_char)kind;
  ngx_memcpy(e->data, key.ptr, key.len);
  ngx_memcpy(e->data + key.len, entry, n);
  ngx_rbtree_insert(&ctx->sh->tree, &e->node);
  ngx_http_chk_cache_link = NULL;
  ngx_queue_insert_head(&ctx->sh->lru, &e->queue);
  ctx->sh->bytes += size;
  if (kind == CHK_CACHE_REFUSAL) {
    ctx->sh->refusals++;
  } else {
    ctx->sh->entries++;
  }

  ngx_shmtx_unlock(&ctx->shpool->mutex);
}

void ngx_http_chk_cache_put(ngx_shm_zone_t* zone, chk_text key, ngx_uint_t hash,
                            const u_char* entry, size_t n, ngx_log_t* log) {
  if (key.len == 0 || key.len > CHK_CACHE_KEY_MAX || n == 0 || n > CHK_GATE_CACHE_ENTRY_MAX) {
    return;
  }
  ngx_http_chk_cache_keep(zone, CHK_CACHE_VERDICT, key, hash, entry, n, log);
}

int ngx_http_chk_cache_refusal(ngx_shm_zone_t* zone, chk_text address, ngx_msec_t age_ms) {
  int status;
  ngx_uint_t hash;
  ngx_msec_int_t since;
  ngx_http_chk_cache_ctx_t* ctx = zone->data;
  ngx_http_chk_cache_node_t* e;

  if (address.len == 0 || address.len > CHK_CACHE_KEY_MAX || age_ms == 0 ||
      ctx->sh->refusals == 0) {
    return 0;
  }

  hash = ngx_http_chk_cache_hash(address);
  status = 0;

  ngx_shmtx_lock(&ctx->shpool->mutex);

  e = ngx_http_chk_cache_find(ctx->sh, CHK_CACHE_REFUSAL, hash, (const u_char*)address.ptr,
                              address.len);
  if (e != NULL && e->entry_len == 2) {
    since = (ngx_msec_int_t)(ngx_current_msec - e->put);
    if (since >= 0 && (ngx_msec_t)since < age_ms) {
      status = (e->data[e->key_len] << 8) | e->data[e->key_len + 1];
      ngx_queue_remove(&e->queue);
      ngx_queue_insert_head(&ctx->sh->lru, &e->queue);
    } else {
      ngx_http_chk_cache_remove(ctx, e); /* past its age: no use to anyone */
    }
  }

  ngx_shmtx_unlock(&ctx->shpool->mutex);

  return status;
}

void ngx_http_chk_cache_refused(ngx_shm_zone_t* zone, chk_text address, int status,
                                ngx_log_t* log) {
  ngx_uint_t hash;
  u_char entry[2];
  ngx_http_chk_cache_ctx_t* ctx = zone->data;
  ngx_http_chk_cache_node_t* e;

  if (address.len == 0 || address.len > CHK_CACHE_KEY_MAX) {
    return;
  }

  if (status > 0 && status <= 0xffff) {
    entry[0] = (u_char)(status >> 8);
    entry[1] = (u_char)(status & 0xff);
    ngx_http_chk_cache_keep(zone, CHK_CACHE_REFUSAL, address, ngx_http_chk_cache_hash(address),
                            entry, sizeof(entry), log);
    return;
  }

  /* Forgetting: nothing to walk for while no refusal is held (the allow of
   * every visitor the daemon lets in passes here). */
  if (status != CHK_GATE_REFUSAL_FORGET || ctx->sh->refusals == 0) {
    return;
  }

  hash = ngx_http_chk_cache_hash(address);

  ngx_shmtx_lock(&ctx->shpool->mutex);
  e = ngx_http_chk_cache_find(ctx->sh, CHK_CACHE_REFUSAL, hash, (const u_char*)address.ptr,
                              address.len);
  if (e != NULL) {
    ngx_http_chk_cache_remove(ctx, e);
  }
  ngx_shmtx_unlock(&ctx->shpool->mutex);
}

void ngx_http_chk_cache_stats(ngx_cycle_t* cycle, ngx_http_chk_cache_stats_t* out) {
  ngx_shm_zone_t* zone;
  ngx_http_chk_cache_ctx_t* ctx;

  ngx_memzero(out, sizeof(*out));
  zone = ngx_http_chk_cache_zone_of(cycle);
  if (zone == NULL) {
    return;
  }
  ctx = zone->data;
  if (ctx == NULL || ctx->sh == NULL) {
    return;
  }

  out->on = 1;
  out->hits = ctx->sh->hits;
  out->misses = ctx->sh->misses;
  out->stale_served = ctx->sh->stale_served;
  out->evictions = ctx->sh->evictions;
  out->bytes = ctx->sh->bytes;
  out->entries = ctx->sh->entries;
  out->refusals = ctx->sh->refusals;
  out->refusal_evictions = ctx->sh->refusal_evictions;
}
