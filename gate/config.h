// The gateway's configuration: plain data with the documented defaults, and
// Validate(), which refuses what would make a verdict mean something else at a
// proxy. No file is read here; the server fills these structs from its file and
// options, then validates once. Every mapping function assumes a configuration
// that passed Validate(). gate/README.md explains the defaults.
#ifndef CHK_GATE_CONFIG_H_
#define CHK_GATE_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate/net.h"
#include "internal/base/error.h"

namespace gate {

// The proxies' answer contracts; each endpoint has one.
enum class Family : uint8_t {
  kNginx = 0,        // auth_request: 2xx allows, 401 leads to the replay endpoint
  kForwardAuth = 1,  // Traefik forwardAuth, Caddy forward_auth: 2xx allows, else relayed
  kEnvoy = 2,        // ext_authz HTTP service: 200 allows, else relayed; 5xx is an error
  // Inside the web server (the nginx module, through <chk/gate.h>): no path is
  // asked and nothing is replayed, so no endpoint or store rule applies to it.
  kModule = 3,
};

// "nginx", "forward_auth", "envoy", "module"; "" for numbers outside the enum.
std::string_view FamilyName(Family family);

// ---- The request side -----------------------------------------------------------

// One verdict endpoint: where the proxy asks and which of its headers carry the
// visitor's address and URL.
struct Endpoint {
  Family family = Family::kNginx;
  // The path asked; for Envoy the prefix before the visitor's own path (no
  // trailing '/': Envoy puts the visitor's path, which starts with '/', after it).
  std::string path;
  // nginx only: the path that error_page 401 proxies to, which replays the stored verdict.
  std::string replay_path;
  // Headers that carry the visitor's address, tried in order; the first present
  // one is used. Believed only from a trusted peer. The proxy must set (never
  // pass on) every one listed: a visitor's copy of one it leaves alone would win.
  std::vector<std::string> address_headers;
  // Headers that carry the visitor's URL, tried in order; believed only from a
  // trusted peer. Without one, the URL is the request target (Envoy: minus `path`).
  std::vector<std::string> url_headers;
};

// The defaults per family, as the shipped proxy snippets set the headers:
//   nginx         /auth, replay /verdict; address X-Real-IP;
//                 URL X-Original-URI
//   forward_auth  /forward-auth; address X-Forwarded-For; URL X-Forwarded-Uri
//   envoy         prefix /envoy; address X-Forwarded-For; URL = target minus prefix
Endpoint DefaultEndpoint(Family family);

// Where a visitor's value is read from: a cookie of this name, else a query
// parameter of this name in the URL. An empty name is not looked for.
struct ValueSource {
  std::string cookie;
  std::string query;
};

struct RequestConfig {
  // Peers whose address headers (and X-Forwarded-Host/-Proto, the URL headers)
  // are believed, beyond the two switches below; also the proxies skipped when
  // walking an address chain from the right.
  std::vector<Network> trusted_networks;
  // Visitors never checked: a request whose visitor address, as the rule above
  // resolves it, is in one of these gets the exempt verdict without asking the
  // daemon. Matched only against that address, never against a proxy's own,
  // so that a trusted proxy listed here exempts no visitor behind it.
  std::vector<Network> exempt_networks;
  bool trust_loopback = true;  // 127.0.0.0/8 and ::1: the proxy on this machine
  bool trust_unix = true;      // a Unix-socket peer is on this machine too
  ValueSource uid{"uid", ""};
  ValueSource captcha{"", "captcha"};
  // Visitor headers sent to the daemon as header entries (case-insensitive
  // names, in the order received). Hop-by-hop headers are refused. Empty by default:
  // the daemon gets only what its fields carry.
  std::vector<std::string> forward_headers;
  // nginx: the header that carries $request_id, the key of the replay store.
  std::string request_id_header = "X-Request-Id";
};

// ---- The answer side ------------------------------------------------------------

enum class Behaviour : uint8_t {
  kAllow = 0,     // the request goes on
  kDeny = 1,      // the rule's status, no body
  kPage = 2,      // the rule's status and the page the daemon sent
  kRedirect = 3,  // the daemon's splashredirect; without one, a deny with the rule's status
  kFailure = 4,   // the failure policy: the gate cannot carry this action
};

enum class PageSource : uint8_t { kSplashscreen = 0, kCaptchapage = 1 };

struct ActionRule {
  Behaviour behaviour = Behaviour::kDeny;
  uint16_t status = 403;  // deny and page; a redirect falls back to it
  PageSource page = PageSource::kSplashscreen;
  // An answer with a splashredirect becomes a redirect, whatever the behaviour.
  bool follow_redirect = true;
  friend bool operator==(const ActionRule&, const ActionRule&) = default;
};

// Action number → rule. Actions without an entry get `unknown`.
class ActionTable {
 public:
  // The defaults (see gate/README.md for why):
  //   PASS, SPLASH_PASS, CAPTCHA_PASS      allow
  //   SPLASH                               page 403 (splashscreen)
  //   CAPTCHA, CAPTCHA_BADATYPES           page 403 (captchapage)
  //   DENY, COUNTRY_BLACK_DENY             deny 403
  //   NOTFOUND                             deny 404
  //   BADREQ                               deny 400
  //   any other number                     the failure policy
  // and every rule follows a splashredirect.
  ActionTable();

  // Sets the rule of one action, named as the daemon's schema names it (any
  // case: "DENY", "deny") or by number ("2", "-7"). Errors name the text.
  [[nodiscard]] base::Error Set(std::string_view action, const ActionRule& rule);
  void Set(int32_t action, const ActionRule& rule);

  const ActionRule& Find(int32_t action) const;
  const std::vector<std::pair<int32_t, ActionRule>>& entries() const { return entries_; }

  ActionRule unknown{Behaviour::kFailure, 403, PageSource::kSplashscreen, true};

 private:
  std::vector<std::pair<int32_t, ActionRule>> entries_;
};

// An action's number from its name (any case) or its decimal number.
[[nodiscard]] base::Error ParseAction(std::string_view text, int32_t* out);

// Where a header that the gate adds goes.
struct Carry {
  bool on_allow = true;   // to the upstream, with an allow
  bool on_block = false;  // to the visitor, with a deny, page or redirect
};

// A daemon header that the gate carries, and the name it goes out under.
struct DaemonHeader {
  std::string name;  // as the daemon names it, case-insensitive
  std::string as;    // empty: the same name
};

enum class FailMode : uint8_t { kOpen = 0, kClosed = 1 };

struct FailurePolicy {
  FailMode mode = FailMode::kOpen;
  // Fail-closed answers this; never a deny or page status, so a failure never
  // passes for a verdict. Envoy needs a 5xx.
  uint16_t closed_status = 503;
  // Set on every fail-open allow, to the failure's cause ("timeout", "no_answer").
  std::string open_marker = "X-Chk-Fail-Open";
  // Overload (the front end's own resources ran out, not the daemon): never the
  // failure policy, whatever the mode. 503 as nginx's own limits answer; any
  // 400-599. Envoy reads a 5xx from the service as the service failing (and
  // lets it through under failure_mode_allow), so it gets a 4xx: 429.
  uint16_t overload_status = 503;
  uint16_t envoy_overload_status = 429;
};

// The optional verdict cache; off while both durations are zero.
struct CacheConfig {
  std::chrono::milliseconds ttl{0};        // served instead of asking, while younger
  std::chrono::milliseconds stale_age{0};  // served while the daemon fails, while younger
  std::vector<int32_t> actions;            // only these actions' verdicts are kept
  std::size_t max_bytes = 8u << 20;
  bool enabled() const { return ttl.count() > 0 || stale_age.count() > 0; }
};

// The nginx replay store.
struct StoreConfig {
  std::chrono::milliseconds keep{3000};
  std::size_t max_bytes = 8u << 20;
};

// The memory of recent refusals: address → the refusal's status, until `age`
// after the daemon last refused it. A daemon failure for a remembered address
// answers a plain deny with that status instead of the failure policy; an allow
// of the daemon's for the address ends its entry. Off while age is zero.
//   age        10 minutes: longer than a flood that slows the daemon lasts
//              before an operator acts, short enough that an address handed on
//              (a NAT, a mobile network) is not refused for long on a failure.
//   max_bytes  4 MiB: about 32,000 addresses (128 bytes an entry with its key);
//              when full, the oldest refusals go first, counted.
// The bound on one daemon exchange, for every front end. A local daemon answers
// in well under a millisecond; 50 ms is far above that on a loaded machine and
// far below the proxies' own timeouts (Envoy 200 ms, the snippets' 1 s), so a
// stuck daemon costs a visitor at most 50 ms before the failure policy.
inline constexpr std::chrono::milliseconds kExchangeTimeout{50};

struct RefusalConfig {
  std::chrono::milliseconds age{10 * 60 * 1000};
  std::size_t max_bytes = 4u << 20;
  bool enabled() const { return age.count() > 0 && max_bytes > 0; }
};

struct AnswerConfig {
  ActionTable actions;
  // An answer with status FAIL gets the failure policy; true acts on its action instead.
  bool act_on_fail_status = false;
  uint16_t redirect_status = 302;
  std::string page_content_type = "text/html; charset=utf-8";
  // The daemon's realIp goes out under this name (empty: never).
  std::string real_ip_header = "X-Chk-Real-IP";
  Carry real_ip_to{true, false};
  // Daemon headers carried; any other is left out. Empty by default: each proxy
  // must name the headers it copies anyway.
  std::vector<DaemonHeader> daemon_headers;
  Carry daemon_headers_to{true, true};
  FailurePolicy failure;
};

struct Config {
  std::vector<Endpoint> endpoints;
  RequestConfig request;
  AnswerConfig answer;
  CacheConfig cache;
  StoreConfig store;
  RefusalConfig refusals;
};

// The defaults above, with one endpoint of each family.
Config DefaultConfig();

// None, or the first problem found, in words an operator can act on: bad or
// duplicate paths, header names that are not tokens, hop-by-hop or framing
// headers listed, deny and page statuses outside 400-599 (Envoy: 400-499),
// a fail-closed status outside 400-599 (Envoy: 500-599) or equal to a deny or
// page status, an overload status outside 400-599 (Envoy's outside 400-499),
// a redirect status that is not a redirect, cache durations that contradict
// each other, a negative refusal age.
[[nodiscard]] base::Error Validate(const Config& config);

}  // namespace gate

#endif  // CHK_GATE_CONFIG_H_
