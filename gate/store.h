// The verdicts a gate keeps: the nginx replay store (by $request_id, a few
// seconds), the optional verdict cache (by address, uid, captcha and host), and the
// memory of recent refusals (by address, minutes).
//
// Both are bounded in bytes (the texts of key, headers and body, plus a fixed
// share per entry and per header for the containers) and keep entries in the
// order put: when a new entry does not fit, the oldest go first; an entry larger
// than the whole bound is not kept. Time is passed in, from one monotonic clock
// (the server's steady clock, nginx's msec), and never read here.
//
// Not thread-safe: a server with several loops gives each its own, or locks one.
#ifndef CHK_GATE_STORE_H_
#define CHK_GATE_STORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gate/answer.h"
#include "gate/config.h"
#include "internal/msg/message.pb.h"

namespace gate {

using Millis = std::chrono::milliseconds;

// Verdicts by key, oldest first, each kept for at most `keep`. With `lru`, a
// found entry goes to the back, so that the least recently used make room
// first (the cache's order, the same as the nginx module's zone); expired
// entries then leave from the front or when found, and the bound holds either way.
class VerdictMap {
 public:
  VerdictMap(Millis keep, std::size_t max_bytes, bool lru = false)
      : keep_(keep), max_bytes_(max_bytes), lru_(lru) {}
  VerdictMap(const VerdictMap&) = delete;
  VerdictMap& operator=(const VerdictMap&) = delete;

  // Keeps `verdict` under `key`, in place of any entry there. False when it
  // is larger than the whole bound (then nothing of that key is kept).
  bool Put(std::string_view key, Verdict verdict, Millis now);
  // The entry under `key` if it was put less than `max_age` (and `keep`) ago.
  const Verdict* Find(std::string_view key, Millis now, Millis max_age);
  void Erase(std::string_view key);
  // Drops what is older than `keep`.
  void Expire(Millis now);

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return index_.size(); }
  // Entries dropped before their time to make room.
  uint64_t evicted() const { return evicted_; }

  // The bytes an entry is counted for.
  static std::size_t Cost(std::string_view key, const Verdict& verdict);

 private:
  struct Entry {
    std::string key;
    Verdict verdict;
    Millis put;
    std::size_t cost;
  };
  using List = std::list<Entry>;
  void Remove(List::iterator it);

  Millis keep_;
  std::size_t max_bytes_;
  bool lru_;
  std::size_t bytes_ = 0;
  uint64_t evicted_ = 0;
  List order_;
  std::unordered_map<std::string_view, List::iterator> index_;  // views into Entry::key
};

// The nginx replay store: every verdict of an nginx ask, under its request id,
// so that the replay finds it and a repeat ask after an internal redirect is
// answered without a second exchange.
class VerdictStore {
 public:
  explicit VerdictStore(const StoreConfig& config) : map_(config.keep, config.max_bytes) {}
  // An empty id is not kept (nginx always sends one; without it nothing can match).
  bool Put(std::string_view request_id, Verdict verdict, Millis now);
  const Verdict* Find(std::string_view request_id, Millis now);
  void Erase(std::string_view request_id) { map_.Erase(request_id); }
  const VerdictMap& map() const { return map_; }

 private:
  VerdictMap map_;
};

// The rule of every front end's cache: with the cache on, an allow or deny of
// the daemon's, of an action listed, with no Set-Cookie among its headers.
bool Cacheable(const CacheConfig& config, const Verdict& verdict);

// The verdict cache: fresh hits while younger than the time to live, stale ones
// (for when the daemon fails) while younger than the stale age. It holds only
// allows and denies of the listed actions with no Set-Cookie among their
// headers: a cookie, page or redirect is one visitor's and is never replayed.
class VerdictCache {
 public:
  explicit VerdictCache(const CacheConfig& config);

  // The key of a request: its address, uid, captcha and host, each
  // length-prefixed, so that no two different requests' parts meet. The host
  // is in it since a daemon may rule per site.
  static std::string Key(const msg::Request& request);
  // The same key written over *out, whose storage is reused: a host that makes
  // one per request allocates nothing for it once warm.
  static void KeyInto(const msg::Request& request, std::string* out);

  bool Cacheable(const Verdict& verdict) const { return gate::Cacheable(config_, verdict); }
  // Keeps a cacheable verdict; false (nothing kept) for any other.
  bool Put(std::string_view key, const Verdict& verdict, Millis now);
  const Verdict* Fresh(std::string_view key, Millis now);
  const Verdict* Stale(std::string_view key, Millis now);
  const VerdictMap& map() const { return map_; }

 private:
  CacheConfig config_;
  VerdictMap map_;
};

// The memory of recent refusals (RefusalConfig): address → the status of the
// daemon's last refusal of it, for `age` after that refusal. Bounded like the
// maps above, with a smaller fixed share per entry (no verdict is kept).
class RefusalMemory {
 public:
  explicit RefusalMemory(const RefusalConfig& config)
      : age_(config.age), max_bytes_(config.enabled() ? config.max_bytes : 0) {}
  RefusalMemory(const RefusalMemory&) = delete;
  RefusalMemory& operator=(const RefusalMemory&) = delete;

  // What the daemon said about `address`: a refusal (RefusalStatus above 0)
  // is remembered from `now`, in place of an older one; an allow of the
  // daemon's forgets it; any other verdict changes nothing. An empty address
  // is never remembered.
  void Learn(const AnswerConfig& config, std::string_view address, const Verdict& verdict,
             Millis now);
  void Refused(std::string_view address, uint16_t status, Millis now);
  void Forget(std::string_view address);
  // The status of a refusal of `address` younger than the age; 0 for none.
  uint16_t Find(std::string_view address, Millis now);
  // For a DaemonFailed verdict: *verdict becomes the remembered refusal when
  // there is one (true); otherwise unchanged (false).
  bool StandIn(std::string_view address, Verdict* verdict, Millis now);
  // StandIn, else Learn: what Recall::Refusals does with a memory.
  bool Consult(const AnswerConfig& config, std::string_view address, Verdict* verdict, Millis now);
  // Drops what is older than the age.
  void Expire(Millis now);

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return index_.size(); }
  // Entries dropped before their time to make room.
  uint64_t evicted() const { return evicted_; }

  // The bytes an entry is counted for.
  static std::size_t Cost(std::string_view address);

 private:
  struct Entry {
    std::string address;
    Millis put;
    uint16_t status;
  };
  using List = std::list<Entry>;
  void Remove(List::iterator it);

  Millis age_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  uint64_t evicted_ = 0;
  List order_;                                                  // oldest first
  std::unordered_map<std::string_view, List::iterator> index_;  // views into Entry::address
};

}  // namespace gate

#endif  // CHK_GATE_STORE_H_
