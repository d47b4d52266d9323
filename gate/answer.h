// The answer mapping: the daemon's answer, or a failure to get one, → a
// Verdict (what it means in HTTP, the same for every proxy), and a Verdict → the
// answer that one proxy family understands.
//
// Precedence, for a decoded answer:
//   1. status FAIL → the failure policy (Cause::kDaemonFail), unless
//      act_on_fail_status, when the action is acted on as below;
//   2. the action's rule (ActionTable; actions without one get `unknown`,
//      by default the failure policy, Cause::kUnmappedAction);
//   3. a splashredirect with a non-empty location → a redirect (redirect_status,
//      Location, Set-Cookie with the daemon's cookie as given when not empty),
//      unless the rule has follow_redirect off; a rule whose behaviour is
//      redirect but whose answer has none → a deny with the rule's status;
//   4. allow → the upstream headers; deny → the rule's status; page → the rule's
//      status and the splashscreen or captchapage, as given, with the
//      configured content type (an empty page is sent empty).
// Headers added: the daemon's realIp under real_ip_header, and the listed
// daemon headers under their names out, each where its Carry says (allow: to
// the upstream; deny, page, redirect: to the visitor). Every answer to a visitor
// carries Cache-Control: no-store, since it is about one visitor at one time.
//
// Bytes HTTP forbids (see IsToken, IsFieldValue): a daemon header or realIp
// holding them is left out and counted in Verdict::dropped; a location or cookie
// holding them makes the whole verdict a failure (Cause::kBadField), since a
// redirect without its cookie sends the visitor round the splash for ever.
//
// Failure policy: fail-open → an allow marked with open_marker (its value the
// cause's name); fail-closed → closed_status to the visitor. A replay-store miss
// is always fail-closed: by then nginx has refused the request, and no answer of
// the replay endpoint can let it go on.
//
// Overload is not a failure of the daemon's but a lack of the front end's own
// resources (exchanges in flight, bytes held by requests, connections, memory):
// it never takes the failure policy, whatever the mode. Its verdict refuses with
// overload_status (envoy_overload_status at Envoy, which reads a 5xx from the
// service as its own error and lets it through under failure_mode_allow).
//
// A remembered refusal: when the daemon fails for an address that it refused a
// short while ago, the answer is a plain deny with that refusal's status
// (RefusalMemory in gate/store.h), so that slowing the daemon down never opens
// the door to a visitor it keeps refusing.
#ifndef CHK_GATE_ANSWER_H_
#define CHK_GATE_ANSWER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/failure.h"
#include "gate/config.h"
#include "internal/msg/message.pb.h"

namespace gate {

enum class Outcome : uint8_t {
  kAllow = 0,
  kDeny = 1,
  kPage = 2,
  kRedirect = 3,
  kFailOpen = 4,    // a failure, let through
  kFailClosed = 5,  // a failure, refused
  kOverload = 6,    // the front end lacks its own resources: refused, never the failure policy
  kExempt = 7,      // the visitor is in exempt_networks: let through, never asked
};
inline constexpr Outcome kLastOutcome = Outcome::kExempt;

// "allow", "deny", "page", "redirect", "fail_open", "fail_closed", "overload",
// "exempt" (metric labels and the decision log's words); "" for numbers
// outside the enum.
std::string_view OutcomeName(Outcome outcome);

// Why a verdict is the failure policy's; the names are metric labels.
enum class Cause : uint8_t {
  kNone = 0,            // a verdict of the daemon's
  kExchange = 1,        // the exchange failed: Verdict::failure says how
  kNoAnswer = 2,        // the daemon closed without answering
  kDaemonFail = 3,      // the answer's status is FAIL
  kUnmappedAction = 4,  // the action's rule is the failure policy
  kBadField = 5,        // a location or cookie with bytes HTTP forbids
  kNoAddress = 6,       // no visitor address in the request
  kOverload = 7,        // an overload verdict: Verdict::overload says which resource
  kStoreMiss = 8,       // nothing stored to replay
};
inline constexpr Cause kLastCause = Cause::kStoreMiss;

// "exchange", "no_answer", "daemon_fail", "unmapped_action", "bad_field",
// "no_address", "overload", "store_miss"; "" for kNone and numbers outside
// the enum.
std::string_view CauseName(Cause cause);

// The front end's resource that ran out, for an overload verdict.
enum class OverloadReason : uint8_t {
  kNone = 0,
  kInFlight = 1,      // exchanges in flight at their bound (max_in_flight)
  kRequestBytes = 2,  // the bytes held by requests in progress at their bound
  kNoConnection = 3,  // the host has no free connection for the exchange
  kNoMemory = 4,      // an allocation failed
};
inline constexpr OverloadReason kLastOverloadReason = OverloadReason::kNoMemory;

// "in_flight", "request_bytes", "no_connection", "no_memory" (metric labels,
// the decision log's and the C interface's words); "" for kNone and numbers
// outside the enum.
std::string_view OverloadReasonName(OverloadReason reason);

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// What the answer means in HTTP, before a family shapes it.
struct Verdict {
  Outcome outcome = Outcome::kFailClosed;
  uint16_t status = 0;  // to the visitor; 0 with an allow
  // Allow, fail-open and exempt: for the upstream. Otherwise for the visitor.
  std::vector<HttpHeader> headers;
  std::string body;  // a page's; its Content-Type is among the headers

  // What it was made from, for counters and logs.
  Cause cause = Cause::kNone;
  client::Failure failure;  // with Cause::kExchange
  bool has_action = false;  // an answer was acted on
  msg::Response_Action action = msg::Response_Action::PASS;
  std::size_t dropped = 0;  // daemon headers and realIp left out for their bytes
  OverloadReason overload = OverloadReason::kNone;  // with Outcome::kOverload
  // With Outcome::kOverload: the status that Envoy gets instead of `status`.
  uint16_t envoy_status = 0;
  // A plain deny standing in for a failed exchange, made from a refusal of the
  // daemon's that was remembered; `cause` and `failure` say what failed.
  bool remembered = false;

  bool allows() const {
    return outcome == Outcome::kAllow || outcome == Outcome::kFailOpen ||
           outcome == Outcome::kExempt;
  }
};

// The verdict of a decoded answer.
Verdict Decide(const AnswerConfig& config, const msg::Response& response);

// The failure policy's verdict. A `failure` goes with Cause::kExchange;
// the client's decode failure (kBadAnswer) is the undecodable answer.
Verdict Fail(const AnswerConfig& config, Cause cause, client::Failure failure = {});

// The verdict of an exchange that failed as `failure` says: the failure policy
// (Cause::kExchange), except where the host's own resources ran out (the client
// library's kResources: no memory, no free descriptor), which is overload.
Verdict ExchangeFailed(const AnswerConfig& config, const client::Failure& failure);

// The overload verdict: overload_status (envoy_overload_status at Envoy),
// Cache-Control: no-store, Cause::kOverload. Never an allow.
Verdict Overloaded(const AnswerConfig& config, OverloadReason reason);

// The verdict of a request whose visitor is exempt (MapInfo::exempt): an allow
// made without an exchange, marked for the upstream the way a fail-open allow
// is, with open_marker set to "exempt", so that a back end can tell every
// request the daemon did not check, and why. No cause, no action.
Verdict Exempt(const AnswerConfig& config);

// Whether a failure verdict's cause is the daemon failing (an exchange that
// failed or timed out, no answer, status FAIL): what a stale cached verdict or a
// remembered refusal may stand in for.
bool DaemonFailed(const Verdict& verdict);

// What the last good verdict of a cache may stand in for: the daemon failing,
// and overload.
bool StaleMayServe(const Verdict& verdict);

// The one word for what failed, as logs, the decision log, the C interface and
// the fail-open marker name it: for an exchange that failed, the client's kind
// ("timeout", "too_large" ...); for overload, the resource ("no_memory" ...);
// else the cause ("no_answer" ...); "" for a verdict of the daemon's.
std::string_view FailureName(const Verdict& verdict);

// The status to remember for a refusal of the daemon's (a deny or page: its
// status; a redirect: the rule's deny status); 0 for any other verdict.
uint16_t RefusalStatus(const AnswerConfig& config, const Verdict& verdict);

// A remembered refusal standing in for `failed` (a DaemonFailed verdict): a
// deny with `status` and Cache-Control: no-store only, never a stored page,
// redirect or cookie; cause and failure copied from `failed`.
Verdict Remembered(const Verdict& failed, uint16_t status);

// What a front end keeps between requests, as Conclude consults it. Each hook
// is the front end's own, under its own lock and with its own counters; the
// defaults keep nothing, so a front end overrides only what it has.
class Recall {
 public:
  virtual ~Recall() = default;
  // The memory of refusals (RefusalMemory::Consult): a remembered refusal of
  // the request's address replaces a DaemonFailed *verdict (true); any other
  // verdict is learned (false).
  virtual bool Refusals(Verdict* verdict);
  // The cache: the request's last good verdict, when still young enough,
  // replaces *verdict, one that StaleMayServe (true).
  virtual bool Stale(Verdict* verdict);
  // The cache: a verdict of the daemon's to keep for the request.
  virtual void Keep(const Verdict& verdict);
};

// The verdict of an ended exchange, the same at every front end:
//   answered   → Decide(response); no answer → Fail(kNoAnswer);
//   failed     → ExchangeFailed(failure);
// then, with `recall`, in this order: a remembered refusal stands in for the
// daemon failing, before a stale cached verdict (every refusal remembered is
// newer than any allow of the address, since an allow forgets it, while a
// cached allow may be older than a refusal that was not cached); a verdict of
// the daemon's is learned and kept. `response` is read with kAnswered only,
// `failure` with kFailed only.
Verdict Conclude(const AnswerConfig& config, client::Outcome outcome, const msg::Response& response,
                 const client::Failure& failure, Recall* recall = nullptr);

// An answer as the server writes it; views into the Verdict it came from,
// valid while that Verdict is unchanged.
struct AnswerView {
  uint16_t status = 0;
  std::span<const HttpHeader> headers;
  std::string_view body;
};

// The answer to the proxy's ask:
//   nginx         allow → 204 + upstream headers; else 401, nothing else
//                 (the server stores the verdict for the replay)
//   forward_auth  allow → 200 + upstream headers; else the visitor's answer
//   envoy         allow → 200 + upstream headers; else the visitor's answer
//                 (overload: its envoy_status, a 4xx)
// A refusal never reads as an allow: its status is RenderVisitor's (500 for
// one outside 300-599, which a configuration that missed Validate() may give),
// or, at Envoy with overload, a 4xx; neither is ever a 2xx.
AnswerView Render(Family family, const Verdict& verdict);

// The visitor's answer (the nginx replay): status, headers, body. An allowing
// verdict has none, nor one whose status is outside 300-599: 500.
AnswerView RenderVisitor(const Verdict& verdict);

// Whether an nginx ask with this verdict needs the replay.
inline bool NeedsReplay(const Verdict& verdict) { return !verdict.allows(); }

}  // namespace gate

#endif  // CHK_GATE_ANSWER_H_
