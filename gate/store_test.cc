/*
 * Checks the time and byte limits of the verdict store, the verdict cache and the refusal memory.
 * Time is passed in as plain millisecond values, so the expiry tests step to the last moment an
 * entry counts and then to the first at which it does not, without waiting. Byte bounds are set as
 * multiples of Cost, so evictions can be counted exactly without fixing the overhead here. Several
 * tests go on with one map, so the order of their calls matters: a lookup may expire entries, and
 * in the cache it also changes what is evicted next.
 */
#include "gate/store.h"

#include <gtest/gtest.h>

#include <string>

namespace gate {
namespace {

using std::chrono::milliseconds;

// The body size sets the entry's cost. No action is set, so the cache would refuse this verdict,
// while the replay store takes it, as it looks at nothing but the id.
Verdict Page(std::size_t body_bytes) {
  Verdict v;
  v.outcome = Outcome::kPage;
  v.status = 403;
  v.body.assign(body_bytes, 'p');
  v.headers = {{"Content-Type", "text/html"}};
  return v;
}

TEST(VerdictStore, KeepsForItsTimeOnly) {
  VerdictStore store({milliseconds(3000), 1u << 20});
  ASSERT_TRUE(store.Put("id1", Page(10), milliseconds(1000)));
  ASSERT_NE(store.Find("id1", milliseconds(1000)), nullptr);
  // Age 2999, one millisecond inside the 3000 kept.
  EXPECT_EQ(store.Find("id1", milliseconds(3999))->body, std::string(10, 'p'));
  EXPECT_EQ(store.Find("id1", milliseconds(4000)), nullptr);  // exactly keep: gone
  // The failed Find above already removed the entry through Expire, so the count and the bytes are
  // back to zero without another call.
  EXPECT_EQ(store.map().size(), 0u);
  EXPECT_EQ(store.map().bytes(), 0u);
  EXPECT_EQ(store.Find("other", milliseconds(0)), nullptr);
  // A clock that steps back does not make an entry older.
  ASSERT_TRUE(store.Put("id2", Page(1), milliseconds(5000)));
  // Put at 5000 and read at 4000: the age is held at 0 instead of going negative.
  EXPECT_NE(store.Find("id2", milliseconds(4000)), nullptr);
  // No id, no entry.
  EXPECT_FALSE(store.Put("", Page(1), milliseconds(5000)));
  EXPECT_EQ(store.Find("", milliseconds(5000)), nullptr);
}

TEST(VerdictStore, BoundedInBytesOldestFirst) {
  // The ids used in the loop are all three characters long and the bodies equal, so each entry
  // costs exactly `one` and three fill the bound to the last byte.
  const std::size_t one = VerdictMap::Cost("id0", Page(1000));
  VerdictStore store({milliseconds(60000), 3 * one});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store.Put("id" + std::to_string(i), Page(1000), milliseconds(i)));
  }
  EXPECT_EQ(store.map().bytes(), 3 * one);
  ASSERT_TRUE(store.Put("id3", Page(1000), milliseconds(10)));
  EXPECT_EQ(store.Find("id0", milliseconds(10)), nullptr);  // the oldest made room
  // This lookup does not save id1 from a later eviction: the replay store's map is not in lru
  // mode, so the order stays that of the puts.
  EXPECT_NE(store.Find("id1", milliseconds(10)), nullptr);
  EXPECT_NE(store.Find("id3", milliseconds(10)), nullptr);
  EXPECT_EQ(store.map().evicted(), 1u);
  EXPECT_LE(store.map().bytes(), 3 * one);

  // A big entry takes as many as it needs.
  ASSERT_TRUE(store.Put("big", Page(2000), milliseconds(11)));
  EXPECT_LE(store.map().bytes(), 3 * one);
  EXPECT_NE(store.Find("big", milliseconds(11)), nullptr);
  // One larger than the bound is not kept and evicts nothing.
  const std::size_t before = store.map().size();
  // The body alone is four times `one` against a bound of three, so Put returns before its
  // eviction loop. The key is new, so there is no older entry to lose either.
  EXPECT_FALSE(store.Put("huge", Page(4 * one), milliseconds(12)));
  EXPECT_EQ(store.map().size(), before);
}

TEST(VerdictStore, ReplacingAnIdCountsItOnce) {
  VerdictStore store({milliseconds(1000), 1u << 20});
  ASSERT_TRUE(store.Put("id", Page(100), milliseconds(0)));
  ASSERT_TRUE(store.Put("id", Page(5), milliseconds(500)));
  EXPECT_EQ(store.map().size(), 1u);
  // Equality, not just an upper limit: if the first entry's 100-byte body were still counted, the
  // sum would be 95 too high.
  EXPECT_EQ(store.map().bytes(), VerdictMap::Cost("id", Page(5)));
  // The replacement's own time counts.
  EXPECT_NE(store.Find("id", milliseconds(1400)), nullptr);
  store.Erase("id");
  EXPECT_EQ(store.map().bytes(), 0u);
}

// A cacheable verdict as long as its action is listed; the tests below change it to break one
// condition of the rule at a time.
Verdict Allow(msg::Response_Action action) {
  Verdict v;
  v.outcome = Outcome::kAllow;
  v.has_action = true;
  v.action = action;
  return v;
}

TEST(VerdictCache, HoldsOnlyListedAllowsAndDenies) {
  CacheConfig config;
  config.ttl = milliseconds(1000);
  // PASS and DENY must both be listed here, so that the redirect and the page below are refused
  // for their outcome and not for their action.
  config.actions = {0, 2};
  VerdictCache cache(config);
  using A = msg::Response_Action;

  Verdict deny = Allow(A::DENY);
  deny.outcome = Outcome::kDeny;
  deny.status = 403;
  Verdict cookie = Allow(A::PASS);
  // The name is in lower case on purpose: it must match Set-Cookie whatever the case.
  cookie.headers = {{"set-cookie", "a=1"}};
  Verdict redirect = Allow(A::PASS);
  redirect.outcome = Outcome::kRedirect;
  Verdict page = Allow(A::DENY);
  page.outcome = Outcome::kPage;
  Verdict fail_open = Allow(A::PASS);
  fail_open.outcome = Outcome::kFailOpen;
  fail_open.cause = Cause::kDaemonFail;
  // Built without Allow() so that has_action keeps its default: an allow that no action of the
  // daemon's stands behind.
  Verdict no_action;
  no_action.outcome = Outcome::kAllow;

  struct Case {
    std::string_view name;
    Verdict verdict;
    bool cacheable;
  };
  const Case cases[] = {
      {"allow", Allow(A::PASS), true},
      {"deny", deny, true},
      {"an action not listed", Allow(A::SPLASH_PASS), false},
      {"a Set-Cookie header", cookie, false},
      {"a redirect", redirect, false},
      {"a page", page, false},
      {"a failure", fail_open, false},
      {"no answer behind it", no_action, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cache.Cacheable(c.verdict), c.cacheable);
    // Put must agree with Cacheable. The cases share the key "k", which does no harm, as the
    // result of Put does not depend on what is already there.
    EXPECT_EQ(cache.Put("k", c.verdict, milliseconds(0)), c.cacheable);
  }
  EXPECT_FALSE(VerdictCache({}).Cacheable(Allow(A::PASS)));  // off by default
}

TEST(VerdictCache, FreshThenStaleThenGone) {
  CacheConfig config;
  config.ttl = milliseconds(1000);
  config.stale_age = milliseconds(30000);
  config.actions = {0};
  VerdictCache cache(config);
  ASSERT_TRUE(cache.Put("k", Allow(msg::Response_Action::PASS), milliseconds(0)));
  EXPECT_NE(cache.Fresh("k", milliseconds(999)), nullptr);
  // The map keeps entries for max(1000, 30000) = 30000 ms, so this miss at age 1000 leaves the
  // entry in place for the Stale calls that follow.
  EXPECT_EQ(cache.Fresh("k", milliseconds(1000)), nullptr);
  EXPECT_NE(cache.Stale("k", milliseconds(1000)), nullptr);
  EXPECT_NE(cache.Stale("k", milliseconds(29999)), nullptr);
  EXPECT_EQ(cache.Stale("k", milliseconds(30000)), nullptr);

  // Stale serving alone: kept, never served fresh.
  config.ttl = milliseconds(0);
  VerdictCache stale_only(config);
  // With a ttl of 0 the map still keeps the entry for the stale age of 30000 ms.
  ASSERT_TRUE(stale_only.Put("k", Allow(msg::Response_Action::PASS), milliseconds(0)));
  EXPECT_EQ(stale_only.Fresh("k", milliseconds(1)), nullptr);
  EXPECT_NE(stale_only.Stale("k", milliseconds(1)), nullptr);
}

// The cache's bound makes room from the least recently used, as the nginx
// module's zone does; the replay store's from the oldest put.
TEST(VerdictCache, EvictsTheLeastRecentlyUsed) {
  CacheConfig config;
  config.ttl = milliseconds(60000);
  config.actions = {0};
  const Verdict allow = Allow(msg::Response_Action::PASS);
  // Room for exactly two entries, as the one-letter keys and the shared verdict make them all cost
  // the same.
  config.max_bytes = 2 * gate::VerdictMap::Cost("a", allow);
  VerdictCache cache(config);
  ASSERT_TRUE(cache.Put("a", allow, milliseconds(0)));
  ASSERT_TRUE(cache.Put("b", allow, milliseconds(1)));
  // The hit moves a behind b, so b is at the front when c needs room. Without this call a would be
  // dropped instead.
  EXPECT_NE(cache.Fresh("a", milliseconds(2)), nullptr);  // a is used again
  ASSERT_TRUE(cache.Put("c", allow, milliseconds(3)));
  EXPECT_NE(cache.Fresh("a", milliseconds(4)), nullptr);
  EXPECT_EQ(cache.Fresh("b", milliseconds(4)), nullptr);
  EXPECT_NE(cache.Fresh("c", milliseconds(4)), nullptr);
  EXPECT_EQ(cache.map().evicted(), 1u);
  EXPECT_LE(cache.map().bytes(), config.max_bytes);

  // The same steps with `lru` left at false: finding a does not move it, so c pushes out a and b
  // survives.
  gate::VerdictMap fifo(milliseconds(60000), config.max_bytes);
  ASSERT_TRUE(fifo.Put("a", allow, milliseconds(0)));
  ASSERT_TRUE(fifo.Put("b", allow, milliseconds(1)));
  EXPECT_NE(fifo.Find("a", milliseconds(2), milliseconds(60000)), nullptr);
  ASSERT_TRUE(fifo.Put("c", allow, milliseconds(3)));
  EXPECT_EQ(fifo.Find("a", milliseconds(4), milliseconds(60000)), nullptr);
  EXPECT_NE(fifo.Find("b", milliseconds(4), milliseconds(60000)), nullptr);
}

TEST(VerdictCache, KeysNeverMeet) {
  // Each pair differs in where one part ends and the next begins, or in the
  // host alone (a daemon may rule per site): never one key.
  struct Parts {
    const char* ip;
    const char* uid;
    const char* captcha;
    const char* host;
  };
  // Joined without lengths, the first pair would both end in "123"; with bare colons between parts
  // the fourth would both read "2:a:b". The length prefixes make those "3:2:a1:b" and "1:23:a:b".
  const std::pair<Parts, Parts> pairs[] = {
      {{"203.0.113.5", "1", "23", ""}, {"203.0.113.5", "12", "3", ""}},
      {{"203.0.113.5", "1", "23", "a.test"}, {"203.0.113.5", "1", "23", "b.test"}},
      {{"203.0.113.5", "1", "23", ""}, {"203.0.113.5", "1", "23", "a.test"}},
      {{"203.0.113.5", "", "2:a", "b"}, {"203.0.113.5", "", "2", "a:b"}},
      {{"203.0.113.51", "", "", ""}, {"203.0.113.5", "1", "", ""}},
  };
  const auto request = [](const Parts& p) {
    msg::Request r;
    r.Ip = p.ip;
    r.Uid = p.uid;
    r.Captcha = p.captcha;
    r.Host = p.host;
    return r;
  };
  for (const auto& [a, b] : pairs) {
    SCOPED_TRACE(std::string(a.uid) + "|" + a.captcha + "|" + a.host);
    EXPECT_NE(VerdictCache::Key(request(a)), VerdictCache::Key(request(b)));
    EXPECT_EQ(VerdictCache::Key(request(a)), VerdictCache::Key(request(a)));
    // Written over a reused string (a check's, request after request): the
    // same key, nothing of the last one left.
    std::string reused = VerdictCache::Key(request(b)) + "and a longer tail";
    // The reused string starts out longer than the new key, so a missing clear would show as
    // leftover text.
    VerdictCache::KeyInto(request(a), &reused);
    EXPECT_EQ(reused, VerdictCache::Key(request(a)));
  }
  // Reads as 11: and the address, 1: and "1", 2: and "23", then 0: for the empty host. The "1"
  // after the address is the next length, not part of it.
  EXPECT_EQ(VerdictCache::Key(request(pairs[0].first)), "11:203.0.113.51:12:230:");
}

Verdict Denied(uint16_t status, msg::Response_Action action = msg::Response_Action::DENY) {
  Verdict v;
  v.outcome = Outcome::kDeny;
  v.status = status;
  v.has_action = true;
  v.action = action;
  return v;
}

Verdict Allowed() {
  Verdict v;
  v.outcome = Outcome::kAllow;
  v.has_action = true;
  v.action = msg::Response_Action::PASS;
  return v;
}

// A failure of the exchange with the daemon. Under the default AnswerConfig it comes out as
// fail-open, which lets the tests tell a stood-in refusal from an untouched failure.
Verdict TimedOut() {
  return Fail(AnswerConfig{}, Cause::kExchange, {client::Step::kRead, client::Kind::kTimeout, 0});
}

TEST(RefusalMemory, ARefusalAnswersAFailureForItsAgeAndAnAllowEndsIt) {
  const AnswerConfig answer;
  RefusalMemory memory({milliseconds(60'000), 1u << 20});
  memory.Learn(answer, "192.0.2.1", Denied(403), milliseconds(1000));
  memory.Learn(answer, "192.0.2.2", Denied(403), milliseconds(1000));
  EXPECT_EQ(memory.size(), 2u);

  Verdict v = TimedOut();
  // Learned at 1000, so the age is 59999, the last millisecond that counts. Outcome and status are
  // replaced, while the failure's kind is kept, so the timeout behind the answer can still be
  // seen.
  ASSERT_TRUE(memory.StandIn("192.0.2.1", &v, milliseconds(60'999)));
  EXPECT_EQ(v.outcome, Outcome::kDeny);
  EXPECT_EQ(v.status, 403);
  EXPECT_TRUE(v.remembered);
  EXPECT_EQ(v.failure.kind, client::Kind::kTimeout);

  Verdict other = TimedOut();
  EXPECT_FALSE(memory.StandIn("198.51.100.7", &other, milliseconds(2000)));
  EXPECT_EQ(other.outcome, Outcome::kFailOpen) << "another address keeps the failure policy";

  // Only failures of the daemon's: overload and a verdict of the daemon's stay.
  Verdict overload = Overloaded(answer, OverloadReason::kInFlight);
  EXPECT_FALSE(memory.StandIn("192.0.2.1", &overload, milliseconds(2000)));
  EXPECT_EQ(overload.outcome, Outcome::kOverload);
  Verdict no_address = Fail(answer, Cause::kNoAddress);
  EXPECT_FALSE(memory.StandIn("192.0.2.1", &no_address, milliseconds(2000)));

  // An allow of the daemon's ends it at once; a fail-open allow does not.
  memory.Learn(answer, "192.0.2.2", TimedOut(), milliseconds(2000));
  EXPECT_EQ(memory.Find("192.0.2.2", milliseconds(2000)), 403);
  memory.Learn(answer, "192.0.2.2", Allowed(), milliseconds(2000));
  EXPECT_EQ(memory.Find("192.0.2.2", milliseconds(2000)), 0);

  // Exactly the age after the refusal: gone, and its bytes with it.
  EXPECT_EQ(memory.Find("192.0.2.1", milliseconds(61'000)), 0);
  EXPECT_EQ(memory.size(), 0u);
  EXPECT_EQ(memory.bytes(), 0u);
  EXPECT_EQ(memory.evicted(), 0u) << "expiry is no eviction";
}

TEST(RefusalMemory, ANewerRefusalRenewsAndReplacesTheStatus) {
  AnswerConfig answer;
  // Sets the rule for SPLASH, the action of the redirect below; 429 is the status expected back,
  // not the redirect's own 302.
  answer.actions.Set(1, {Behaviour::kPage, 429, PageSource::kSplashscreen, true});
  RefusalMemory memory({milliseconds(1000), 1u << 20});
  memory.Learn(answer, "2001:db8::1", Denied(403), milliseconds(0));
  // A redirect is remembered with its rule's deny status, never the redirect.
  Verdict redirect;
  redirect.outcome = Outcome::kRedirect;
  redirect.status = 302;
  redirect.has_action = true;
  redirect.action = msg::Response_Action::SPLASH;
  redirect.headers = {{"Location", "/splash"}, {"Set-Cookie", "c=1"}};
  memory.Learn(answer, "2001:db8::1", redirect, milliseconds(900));
  EXPECT_EQ(memory.size(), 1u);
  // 999 ms after the second refusal and 1899 after the first, which would have ended at 1000.
  EXPECT_EQ(memory.Find("2001:db8::1", milliseconds(1899)), 429) << "renewed at 900";
  EXPECT_EQ(memory.Find("2001:db8::1", milliseconds(1900)), 0);
  memory.Learn(answer, "", Denied(403), milliseconds(2000));
  EXPECT_EQ(memory.size(), 0u) << "no address, nothing to remember";
}

TEST(RefusalMemory, BoundedOldestFirstAndCounted) {
  const AnswerConfig answer;
  // The address has ten characters, so the cost is 128 + 10 = 138 and the bound 414. The five
  // addresses in the loop are equally long, so the fourth and fifth each evict one.
  const std::size_t cost = RefusalMemory::Cost("192.0.2.10");
  RefusalMemory memory({milliseconds(60'000), 3 * cost});
  for (int i = 0; i < 5; ++i) {
    memory.Learn(answer, "192.0.2.1" + std::to_string(i), Denied(403), milliseconds(i));
    EXPECT_LE(memory.bytes(), 3 * cost);
  }
  EXPECT_EQ(memory.size(), 3u);
  EXPECT_EQ(memory.evicted(), 2u);
  EXPECT_EQ(memory.Find("192.0.2.10", milliseconds(10)), 0) << "the oldest went first";
  EXPECT_EQ(memory.Find("192.0.2.11", milliseconds(10)), 0);
  EXPECT_EQ(memory.Find("192.0.2.14", milliseconds(10)), 403);
  // An address longer than the whole bound is never kept, and drops nothing.
  memory.Learn(answer, std::string(3 * cost, 'a'), Denied(403), milliseconds(10));
  EXPECT_EQ(memory.size(), 3u);
  // Off: remembers nothing.
  RefusalMemory off({milliseconds(0), 1u << 20});
  // An age of 0 leaves no moment at which a refusal counts, not even the one it was learned in.
  off.Learn(answer, "192.0.2.1", Denied(403), milliseconds(0));
  Verdict v = TimedOut();
  EXPECT_FALSE(off.StandIn("192.0.2.1", &v, milliseconds(0)));
  EXPECT_EQ(off.size(), 0u);
}

}  // namespace
}  // namespace gate
