#include "gate/store.h"

#include <algorithm>
#include <charconv>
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
  const Millis age = Age(found->second->put, now);
  if (age >= keep_) {
    Remove(found->second);
    return nullptr;
  }
  if (age >= max_age) return nullptr;
  if (lru_) order_.splice(order_.end(), order_, found->second);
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
    : config_(config),
      map_(std::max(config.ttl, config.stale_age), config.max_bytes, /*lru=*/true) {}

std::string VerdictCache::Key(const msg::Request& request) {
  std::string key;
  KeyInto(request, &key);
  return key;
}

void VerdictCache::KeyInto(const msg::Request& request, std::string* out) {
  out->clear();
  out->reserve(request.Ip.size() + request.Uid.size() + request.Captcha.size() +
               request.Host.size() + 32);
  for (const std::string* part : {&request.Ip, &request.Uid, &request.Captcha, &request.Host}) {
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), part->size());
    out->append(digits, r.ptr);
    out->push_back(':');
    out->append(*part);
  }
}

bool Cacheable(const CacheConfig& config, const Verdict& verdict) {
  if (!config.enabled() || !verdict.has_action || verdict.cause != Cause::kNone) return false;
  if (verdict.outcome != Outcome::kAllow && verdict.outcome != Outcome::kDeny) return false;
  if (std::find(config.actions.begin(), config.actions.end(),
                static_cast<int32_t>(verdict.action)) == config.actions.end()) {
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

std::size_t RefusalMemory::Cost(std::string_view address) {
  // A list node (the entry and two links), a hash node and its bucket; a
  // longer address's own allocation on top.
  constexpr std::size_t kRefusalOverhead = 128;
  return kRefusalOverhead + address.size();
}

void RefusalMemory::Remove(List::iterator it) {
  bytes_ -= Cost(it->address);
  index_.erase(it->address);
  order_.erase(it);
}

void RefusalMemory::Expire(Millis now) {
  while (!order_.empty() && Age(order_.front().put, now) >= age_) Remove(order_.begin());
}

void RefusalMemory::Refused(std::string_view address, uint16_t status, Millis now) {
  if (address.empty() || status == 0) return;
  Forget(address);
  Expire(now);
  const std::size_t cost = Cost(address);
  if (cost > max_bytes_) return;
  while (max_bytes_ - bytes_ < cost) {
    Remove(order_.begin());
    ++evicted_;
  }
  order_.push_back({std::string(address), now, status});
  const auto it = std::prev(order_.end());
  index_.emplace(it->address, it);
  bytes_ += cost;
}

void RefusalMemory::Forget(std::string_view address) {
  const auto found = index_.find(address);
  if (found != index_.end()) Remove(found->second);
}

void RefusalMemory::Learn(const AnswerConfig& config, std::string_view address,
                          const Verdict& verdict, Millis now) {
  if (max_bytes_ == 0 || address.empty()) return;
  if (verdict.cause != Cause::kNone) return;
  if (verdict.outcome == Outcome::kAllow) {
    Forget(address);
    return;
  }
  if (const uint16_t status = RefusalStatus(config, verdict)) Refused(address, status, now);
}

uint16_t RefusalMemory::Find(std::string_view address, Millis now) {
  Expire(now);
  const auto found = index_.find(address);
  return found == index_.end() ? 0 : found->second->status;
}

bool RefusalMemory::StandIn(std::string_view address, Verdict* verdict, Millis now) {
  if (max_bytes_ == 0 || !DaemonFailed(*verdict)) return false;
  const uint16_t status = Find(address, now);
  if (status == 0) return false;
  *verdict = Remembered(*verdict, status);
  return true;
}

bool RefusalMemory::Consult(const AnswerConfig& config, std::string_view address, Verdict* verdict,
                            Millis now) {
  if (StandIn(address, verdict, now)) return true;
  Learn(config, address, *verdict, now);
  return false;
}

}  // namespace gate
