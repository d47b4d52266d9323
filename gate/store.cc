#include "gate/store.h"

#include <algorithm>
#include <utility>

#include "gate/http.h"

namespace gate {

namespace {

// What the containers add: a list node with its entry, a hash node, a header's
// two strings. Rough on purpose; the bound is about memory, not exact bytes.
constexpr std::size_t kEntryOverhead = 192;
constexpr std::size_t kHeaderOverhead = sizeof(HttpHeader);

Millis Age(Millis put, Millis now) { return now > put ? now - put : Millis(0); }

}  // namespace

std::size_t VerdictMap::Cost(std::string_view key, const Verdict& verdict) {
  std::size_t cost = kEntryOverhead + key.size() + verdict.body.size();
  for (const HttpHeader& h : verdict.headers) {
    cost += kHeaderOverhead + h.name.size() + h.value.size();
  }
  return cost;
}

void VerdictMap::Remove(List::iterator it) {
  bytes_ -= it->cost;
  index_.erase(it->key);
  order_.erase(it);
}

void VerdictMap::Expire(Millis now) {
  while (!order_.empty() && Age(order_.front().put, now) >= keep_) Remove(order_.begin());
}

bool VerdictMap::Put(std::string_view key, Verdict verdict, Millis now) {
  Erase(key);
  Expire(now);
  const std::size_t cost = Cost(key, verdict);
  if (cost > max_bytes_) return false;
  while (max_bytes_ - bytes_ < cost) {
    Remove(order_.begin());
    ++evicted_;
  }
  order_.push_back({std::string(key), std::move(verdict), now, cost});
  const auto it = std::prev(order_.end());
  index_.emplace(it->key, it);
  bytes_ += cost;
  return true;
}

const Verdict* VerdictMap::Find(std::string_view key, Millis now, Millis max_age) {
  Expire(now);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  if (Age(found->second->put, now) >= std::min(max_age, keep_)) return nullptr;
  return &found->second->verdict;
}

void VerdictMap::Erase(std::string_view key) {
  const auto found = index_.find(key);
  if (found != index_.end()) Remove(found->second);
}

bool VerdictStore::Put(std::string_view request_id, Verdict verdict, Millis now) {
  if (request_id.empty()) return false;
  return map_.Put(request_id, std::move(verdict), now);
}

const Verdict* VerdictStore::Find(std::string_view request_id, Millis now) {
  if (request_id.empty()) return nullptr;
  return map_.Find(request_id, now, Millis::max());
}

VerdictCache::VerdictCache(const CacheConfig& config)
    : config_(config), map_(std::max(config.ttl, config.stale_age), config.max_bytes) {}

std::string VerdictCache::Key(const msg::Request& request) {
  std::string key;
  key.reserve(request.Ip.size() + request.Uid.size() + request.Captcha.size() + 24);
  for (const std::string* part : {&request.Ip, &request.Uid, &request.Captcha}) {
    key.append(std::to_string(part->size()));
    key.push_back(':');
    key.append(*part);
  }
  return key;
}

bool VerdictCache::Cacheable(const Verdict& verdict) const {
  if (!config_.enabled() || !verdict.has_action || verdict.cause != Cause::kNone) return false;
  if (verdict.outcome != Outcome::kAllow && verdict.outcome != Outcome::kDeny) return false;
  if (std::find(config_.actions.begin(), config_.actions.end(),
                static_cast<int32_t>(verdict.action)) == config_.actions.end()) {
    return false;
  }
  for (const HttpHeader& h : verdict.headers) {
    if (EqualsIgnoreCase(h.name, "Set-Cookie")) return false;
  }
  return true;
}

bool VerdictCache::Put(std::string_view key, const Verdict& verdict, Millis now) {
  if (!Cacheable(verdict)) return false;
  return map_.Put(key, verdict, now);
}

const Verdict* VerdictCache::Fresh(std::string_view key, Millis now) {
  if (config_.ttl.count() <= 0) return nullptr;
  return map_.Find(key, now, config_.ttl);
}

const Verdict* VerdictCache::Stale(std::string_view key, Millis now) {
  if (config_.stale_age.count() <= 0) return nullptr;
  return map_.Find(key, now, config_.stale_age);
}

}  // namespace gate
