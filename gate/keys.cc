/*
 * Describes the configuration keys of the core in one constexpr table and turns textual values
 * into settings. A caller gets the keys from CoreKeys, resolves a spelling with FindKey and hands
 * the resulting Key, one value at a time, to Apply, which checks the value and writes it through
 * the pointers in KeyTarget. List keys grow by one entry per Apply call, so ClearList has to run
 * first when a new list is to replace what is there. Apply and ClearList choose their target by
 * the key's dotted name, which ties their branches to the names in the table.
 */
#include "gate/keys.h"

#include <charconv>
#include <string>
#include <vector>

#include "gate/http.h"
#include "gate/net.h"
#include "internal/base/strcat.h"

namespace gate {
namespace {

using base::Error;

// 2^40, that is 1099511627776. It bounds the byte sizes and also refusals.age_ms, where it counts
// milliseconds.
constexpr int64_t kBytes = int64_t{1} << 40;
// A day: a verdict kept longer than that is surely a slip.
constexpr int64_t kMaxCacheAge = int64_t{86'400'000};

// A key, an older C key still accepted and an older file name still accepted
// (empty: none).
struct Row {
  Key key;
  // The former short spelling. FindKey skips it when empty, so that a lookup of an empty name
  // matches no row.
  std::string_view old_c_key;
  // The former dotted spelling. The default lets rows that were never renamed leave it out.
  std::string_view old_name = {};
};

// A new row also needs a branch in Apply under exactly the same dotted name, or its values end in
// "not a key of the core"; a list key needs one in ClearList too. The two numbers in a row are the
// inclusive range that Apply enforces for kInt and kMillis; other types carry 0, 0 and ignore
// them. Two rows may share a directive, as with chk_fail, so a directive does not identify one
// key.
constexpr Row kRows[] = {
    {{"daemon_socket", "socket", "", KeyScope::kCore, KeyType::kString, 0, 0,
      "the client library's default", "a socket path"},
     ""},
    {{"exchange_timeout_ms", "timeout_ms", "chk_timeout", KeyScope::kCore, KeyType::kMillis, 1,
      kMaxExchangeTimeout.count(), "50", "milliseconds, 1 to 60000"},
     ""},
    {{"request.trusted_networks", "trusted_networks", "chk_trusted_proxies", KeyScope::kCore,
      KeyType::kList, 0, 0, "none", ""},
     "trusted_network"},
    {{"request.exempt_networks", "exempt_networks", "", KeyScope::kCore, KeyType::kList, 0, 0,
      "none", ""},
     ""},
    {{"request.trust_loopback", "trust_loopback", "", KeyScope::kCore, KeyType::kBool, 0, 0,
      "true (module: off)", ""},
     ""},
    {{"request.trust_unix", "trust_unix", "", KeyScope::kCore, KeyType::kBool, 0, 0,
      "true (module: off)", ""},
     ""},
    {{"request.uid_cookie", "uid_cookie", "", KeyScope::kCore, KeyType::kString, 0, 0, "uid", ""},
     ""},
    {{"request.uid_query", "uid_query", "chk_uid_arg", KeyScope::kCore, KeyType::kString, 0, 0,
      "none", ""},
     "uid_arg"},
    {{"request.captcha_cookie", "captcha_cookie", "", KeyScope::kCore, KeyType::kString, 0, 0,
      "none", ""},
     ""},
    {{"request.captcha_query", "captcha_query", "chk_captcha_arg", KeyScope::kCore,
      KeyType::kString, 0, 0, "captcha", ""},
     "captcha_arg"},
    {{"request.forward_headers", "forward_headers", "", KeyScope::kCore, KeyType::kList, 0, 0,
      "none", ""},
     "forward_header"},
    {{"endpoint.address_headers", "address_headers", "chk_real_ip_header", KeyScope::kCore,
      KeyType::kList, 0, 0, "per family (module: X-Forwarded-For)", ""},
     "address_header"},
    {{"answer.actions", "actions", "chk_action", KeyScope::kCore, KeyType::kRule, 0, 0,
      "see ACTIONS", ""},
     "action"},
    {{"answer.act_on_fail_status", "act_on_fail_status", "", KeyScope::kCore, KeyType::kBool, 0, 0,
      "false", ""},
     ""},
    {{"answer.redirect_status", "redirect_status", "", KeyScope::kCore, KeyType::kInt, 300, 399,
      "302", "a redirect status 300-399"},
     ""},
    {{"answer.page_content_type", "page_content_type", "", KeyScope::kCore, KeyType::kString, 0, 0,
      "text/html; charset=utf-8", ""},
     ""},
    // The daemon's realIp, going out: "real IP" alone is the incoming address
    // that trusted proxies set (endpoint.address_headers), as in nginx.
    {{"answer.daemon_ip_header", "daemon_ip_header", "", KeyScope::kCore, KeyType::kString, 0, 0,
      "X-Chk-Real-IP", ""},
     "real_ip_header",
     "answer.real_ip_header"},
    {{"answer.daemon_ip_to", "daemon_ip_to", "", KeyScope::kCore, KeyType::kList, 0, 0, "upstream",
      ""},
     "real_ip_to",
     "answer.real_ip_to"},
    {{"answer.daemon_headers", "daemon_headers", "", KeyScope::kCore, KeyType::kList, 0, 0, "none",
      ""},
     "daemon_header"},
    {{"answer.daemon_headers_to", "daemon_headers_to", "", KeyScope::kCore, KeyType::kList, 0, 0,
      "upstream visitor", ""},
     ""},
    {{"answer.fail_mode", "fail_mode", "chk_fail", KeyScope::kCore, KeyType::kString, 0, 0, "open",
      "open or closed"},
     ""},
    {{"answer.closed_status", "closed_status", "chk_fail", KeyScope::kCore, KeyType::kInt, 400, 599,
      "503", "a status 400-599"},
     ""},
    {{"answer.overload_status", "overload_status", "", KeyScope::kCore, KeyType::kInt, 400, 599,
      "503", "a status 400-599"},
     ""},
    {{"answer.fail_open_marker", "fail_open_marker", "chk_fail_open_header", KeyScope::kCore,
      KeyType::kString, 0, 0, "X-Chk-Fail-Open", ""},
     ""},
    // The verdict cache: off while both durations are 0. The module's byte
    // bound is its zone's size (chk_cache_zone), so cache.max_bytes is the
    // gateway's alone in effect, though every front end accepts it.
    {{"cache.ttl_ms", "cache_ttl_ms", "", KeyScope::kCore, KeyType::kMillis, 0, kMaxCacheAge,
      "0 (off)", "milliseconds, 0 to 86400000"},
     ""},
    {{"cache.stale_age_ms", "cache_stale_age_ms", "", KeyScope::kCore, KeyType::kMillis, 0,
      kMaxCacheAge, "0 (off)", "milliseconds, 0 to 86400000"},
     ""},
    {{"cache.actions", "cache_actions", "", KeyScope::kCore, KeyType::kList, 0, 0, "none", ""}, ""},
    {{"cache.max_bytes", "cache_max_bytes", "", KeyScope::kCore, KeyType::kInt, 0, kBytes,
      "8388608", ""},
     ""},
    {{"refusals.age_ms", "refusal_age_ms", "chk_refusal_memory", KeyScope::kCore, KeyType::kMillis,
      0, kBytes, "600000", ""},
     ""},
    {{"refusals.max_bytes", "refusal_max_bytes", "chk_refusal_memory", KeyScope::kCore,
      KeyType::kInt, 0, kBytes, "4194304", ""},
     ""},
};

// Derived from the rows, so the key array and the loops over it follow when a row is added or
// removed.
constexpr std::size_t kCount = sizeof(kRows) / sizeof(kRows[0]);

// The keys alone, copied out of the rows, because a span of Key needs them side by side without
// the old spellings in between. Entry i here belongs to kRows[i]; FindKey relies on that.
struct Table {
  Key keys[kCount];
  constexpr Table() : keys{} {
    for (std::size_t i = 0; i < kCount; ++i) keys[i] = kRows[i].key;
  }
};
// Built at compile time with static storage, so spans and Key pointers into it stay valid for the
// whole run.
constexpr Table kTable;

// Accepts a plain decimal number within lo and hi, both included. Since from_chars must consume
// everything, "", " 5", "+5" and "5ms" all fail, as does a number too large for int64_t. On
// failure *out keeps its old value.
bool ParseInt(std::string_view s, int64_t lo, int64_t hi, int64_t* out) {
  int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Splits at spaces only; a tab stays part of its word. Runs of spaces yield no empty words: " a  b
// " gives "a" and "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t start = s.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const size_t end = s.find(' ');
    // For the last word end is npos, and substr then takes all that remains.
    out.push_back(s.substr(0, end));
    s.remove_prefix(end == std::string_view::npos ? s.size() : end);
  }
  return out;
}

// Builds the common refusal text, for example: want on or off, not "yes".
Error Want(std::string_view value, std::string_view want) {
  return Error::New(base::StrCat("want ", want, ", not \"", value, "\""));
}

// Leaves *out alone when the word is no behaviour, which lets SetAction try the same word as
// something else.
bool ParseBehaviour(std::string_view b, Behaviour* out) {
  if (b == "allow") {
    *out = Behaviour::kAllow;
  } else if (b == "deny") {
    *out = Behaviour::kDeny;
  } else if (b == "page") {
    *out = Behaviour::kPage;
  } else if (b == "redirect") {
    *out = Behaviour::kRedirect;
  } else if (b == "failure") {
    *out = Behaviour::kFailure;
  } else {
    return false;
  }
  return true;
}

// "NAME [BEHAVIOUR] [STATUS] [splashscreen|captchapage] [follow|nofollow]": what is
// not given keeps the action's rule so far.
Error SetAction(ActionTable* table, std::string_view value) {
  const std::vector<std::string_view> w = Words(value);
  if (w.size() < 2) {
    return Want(value, "NAME BEHAVIOUR [STATUS] [splashscreen|captchapage] [nofollow]");
  }
  // "unknown" is no action number but the table's separate fallback entry, so it must be caught
  // before ParseAction sees it.
  const bool unknown = w[0] == "unknown";
  int32_t number = 0;
  if (!unknown) {
    if (Error err = ParseAction(w[0], &number)) return err;
  }
  ActionRule rule = unknown ? table->unknown : table->Find(number);
  // The words after the name may come in any order, and a later one overrides an earlier one of
  // the same kind. The behaviour may be left out as long as something else follows the name: a
  // line with just a name and 404 changes the status only.
  for (size_t i = 1; i < w.size(); ++i) {
    int64_t status = 0;
    if (ParseBehaviour(w[i], &rule.behaviour)) {
      continue;
    } else if (w[i] == "splashscreen") {
      rule.page = PageSource::kSplashscreen;
    } else if (w[i] == "captchapage") {
      rule.page = PageSource::kCaptchapage;
    } else if (w[i] == "nofollow") {
      rule.follow_redirect = false;
    } else if (w[i] == "follow") {
      rule.follow_redirect = true;
    } else if (ParseInt(w[i], 100, 599, &status)) {
      // The range check up to 599 makes the narrowing to 16 bits lossless.
      rule.status = static_cast<uint16_t>(status);
    } else if (i == 1) {
      return Want(w[i], "allow, deny, page, redirect or failure");
    } else {
      return Want(w[i], "a status 100-599, splashscreen, captchapage, follow or nofollow");
    }
  }
  if (unknown) {
    table->unknown = rule;
  } else {
    table->Set(number, rule);
  }
  return {};
}

// Only ever switches a direction on, so "upstream" and "visitor" given in two calls add up.
// Dropping a direction takes ClearList first.
Error AddCarry(std::string_view v, Carry* carry) {
  if (v == "upstream") {
    carry->on_allow = true;
  } else if (v == "visitor") {
    carry->on_block = true;
  } else {
    return Want(v, "upstream or visitor");
  }
  return {};
}

bool Is(const Key& key, std::string_view name) { return key.name == name; }

}  // namespace

std::span<const Key> CoreKeys() { return {kTable.keys, kCount}; }

// A key without a directive of its own gets one from its C key: trust_unix becomes chk_trust_unix.
std::string Directive(const Key& key) {
  return key.directive.empty() ? base::StrCat("chk_", key.c_key) : std::string(key.directive);
}

// Matches the dotted name or the C key exactly; directives are not looked up. The current
// spellings of all keys are tried before any old one, so an old spelling can't shadow a current
// one. For instance "uid_arg" finds request.uid_query and sets *old, which a caller can use to
// tell that the spelling is outdated. Returns null when nothing matches; old may be null.
const Key* FindKey(std::span<const Key> keys, std::string_view name, bool* old) {
  if (old != nullptr) *old = false;
  for (const Key& k : keys) {
    if (k.name == name || (!k.c_key.empty() && k.c_key == name)) return &k;
  }
  // An older name of the same key (the rows are the core's table).
  if (keys.data() == kTable.keys) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if ((!kRows[i].old_c_key.empty() && kRows[i].old_c_key == name) ||
          (!kRows[i].old_name.empty() && kRows[i].old_name == name)) {
        if (old != nullptr) *old = true;
        return &kTable.keys[i];
      }
    }
  }
  return nullptr;
}

// Empties the setting behind a list key so that the following Apply calls build it from nothing.
// Keys without a branch here are left alone: scalars are overwritten by Apply anyway, and
// answer.actions keeps its rules, which Apply amends one action at a time. t.core must not be
// null.
void ClearList(const Key& key, const KeyTarget& t) {
  RequestConfig& rq = t.core->request;
  AnswerConfig& an = t.core->answer;
  if (Is(key, "request.trusted_networks")) {
    rq.trusted_networks.clear();
  } else if (Is(key, "request.exempt_networks")) {
    rq.exempt_networks.clear();
  } else if (Is(key, "request.forward_headers")) {
    rq.forward_headers.clear();
  } else if (Is(key, "endpoint.address_headers")) {
    // The header list lives in the endpoint, not in the core configuration, so a caller without an
    // endpoint passes null and nothing happens.
    if (t.endpoint != nullptr) t.endpoint->address_headers.clear();
  } else if (Is(key, "answer.daemon_ip_to")) {
    // Both directions go off, because AddCarry can't unset one that is already on: without this, a
    // list of just "visitor" would keep an earlier "upstream".
    an.real_ip_to = {false, false};
  } else if (Is(key, "answer.daemon_headers")) {
    an.daemon_headers.clear();
  } else if (Is(key, "answer.daemon_headers_to")) {
    an.daemon_headers_to = {false, false};
  } else if (Is(key, "cache.actions")) {
    t.core->cache.actions.clear();
  }
}

// Runs in two steps: the key's type decides how the text is checked and parsed, then its name
// decides where the result goes. A refused value returns before anything is stored. t.core must be
// set, while socket, timeout and endpoint may be null; the value is then dropped without an error,
// though numbers are still range-checked.
Error Apply(const Key& key, std::string_view v, const KeyTarget& t) {
  RequestConfig& rq = t.core->request;
  AnswerConfig& an = t.core->answer;
  int64_t n = 0;
  bool on = false;
  switch (key.type) {
    case KeyType::kInt:
    case KeyType::kMillis:
      if (!ParseInt(v, key.lo, key.hi, &n)) {
        // Without a wording of its own, the message is made from the range: cache.max_bytes asks
        // for "0 to 1099511627776".
        return Want(v, key.want.empty()
                           ? base::StrCat(std::to_string(key.lo), " to ", std::to_string(key.hi))
                           : std::string(key.want));
      }
      break;
    case KeyType::kBool:
      // Only these two words count; "true", "1" and an empty value are refused.
      if (v == "on") {
        on = true;
      } else if (v != "off") {
        return Want(v, "on or off");
      }
      break;
    // Strings, lists and rules are checked, where needed, in the branches below; n and on stay at
    // 0 and false and are not read for them.
    default:
      break;
  }
  const std::string_view k = key.name;
  if (k == "daemon_socket") {
    if (v.empty()) return Error::New("an empty path");
    if (t.socket != nullptr) t.socket->assign(v);
  } else if (k == "exchange_timeout_ms") {
    if (t.timeout != nullptr) *t.timeout = std::chrono::milliseconds(n);
  } else if (k == "request.trusted_networks") {
    // Unix peers are trusted through a flag, not a network entry, so this word sets the same field
    // as request.trust_unix.
    if (v == "unix:") {
      rq.trust_unix = true;
    } else {
      Network net;
      // Parsed into a local first, so a malformed network adds no entry.
      if (Error err = ParseNetwork(v, &net)) return err;
      rq.trusted_networks.push_back(net);
    }
  } else if (k == "request.exempt_networks") {
    // No "unix:" here: a Unix peer has no address of its own to exempt.
    Network net;
    if (Error err = ParseNetwork(v, &net)) return err;
    rq.exempt_networks.push_back(net);
  } else if (k == "request.trust_loopback") {
    rq.trust_loopback = on;
  } else if (k == "request.trust_unix") {
    rq.trust_unix = on;
  } else if (k == "request.uid_cookie") {
    rq.uid.cookie.assign(v);
  } else if (k == "request.uid_query") {
    rq.uid.query.assign(v);
  } else if (k == "request.captcha_cookie") {
    rq.captcha.cookie.assign(v);
  } else if (k == "request.captcha_query") {
    rq.captcha.query.assign(v);
  } else if (k == "request.forward_headers") {
    rq.forward_headers.emplace_back(v);
  } else if (k == "endpoint.address_headers") {
    if (t.endpoint != nullptr) t.endpoint->address_headers.emplace_back(v);
  } else if (k == "answer.actions") {
    return SetAction(&an.actions, v);
  } else if (k == "answer.act_on_fail_status") {
    an.act_on_fail_status = on;
  } else if (k == "answer.redirect_status") {
    // The row's range of 300 to 399 has been enforced above, so the cast loses nothing; the other
    // status keys rely on their 400 to 599 in the same way.
    an.redirect_status = static_cast<uint16_t>(n);
  } else if (k == "answer.page_content_type") {
    // Tested before the assignment, so a refused value leaves the previous content type in place.
    if (!IsFieldValue(v)) return Error::New(base::StrCat("not a header value: \"", v, "\""));
    an.page_content_type.assign(v);
  } else if (k == "answer.daemon_ip_header") {
    an.real_ip_header.assign(v);
  } else if (k == "answer.daemon_ip_to") {
    return AddCarry(v, &an.real_ip_to);
  } else if (k == "answer.daemon_headers") {
    // "Name" or "Name=Out-Name".
    const size_t eq = v.find('=');
    DaemonHeader h;
    // Without "=", eq is npos and the whole value becomes the name, with h.as left empty. Only the
    // first "=" splits: "X-A=X-B" gives name X-A and as X-B.
    h.name.assign(v.substr(0, eq));
    if (eq != std::string_view::npos) h.as.assign(v.substr(eq + 1));
    an.daemon_headers.push_back(std::move(h));
  } else if (k == "answer.daemon_headers_to") {
    return AddCarry(v, &an.daemon_headers_to);
  } else if (k == "answer.fail_mode") {
    if (v == "open") {
      an.failure.mode = FailMode::kOpen;
    } else if (v == "closed") {
      an.failure.mode = FailMode::kClosed;
    } else {
      return Want(v, key.want);
    }
  } else if (k == "answer.closed_status") {
    an.failure.closed_status = static_cast<uint16_t>(n);
  } else if (k == "answer.overload_status") {
    an.failure.overload_status = static_cast<uint16_t>(n);
  } else if (k == "answer.fail_open_marker") {
    an.failure.open_marker.assign(v);
  } else if (k == "cache.ttl_ms") {
    t.core->cache.ttl = std::chrono::milliseconds(n);
  } else if (k == "cache.stale_age_ms") {
    t.core->cache.stale_age = std::chrono::milliseconds(n);
  } else if (k == "cache.actions") {
    int32_t number = 0;
    // Names are turned into action numbers here, so an action that ParseAction rejects is reported
    // at configuration time and not added.
    if (Error err = ParseAction(v, &number)) return err;
    t.core->cache.actions.push_back(number);
  } else if (k == "cache.max_bytes") {
    // The row's lower bound of 0 keeps negative numbers away from this unsigned cast.
    t.core->cache.max_bytes = static_cast<std::size_t>(n);
  } else if (k == "refusals.age_ms") {
    t.core->refusals.age = std::chrono::milliseconds(n);
  } else if (k == "refusals.max_bytes") {
    t.core->refusals.max_bytes = static_cast<std::size_t>(n);
  } else {
    // Reached by a Key from some other table, or by a row that has no branch above.
    return Error::New("not a key of the core");
  }
  return {};
}

}  // namespace gate
