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
#ifndef CHK_GATE_ANSWER_H_
#define CHK_GATE_ANSWER_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
};

// "allow", "deny", "page", "redirect", "fail_open", "fail_closed" (metric
// labels and the decision log's words); "" for numbers outside the enum.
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
  kTooLarge = 7,        // the request does not fit a frame
  kOverload = 8,        // too many exchanges in flight
  kStoreMiss = 9,       // nothing stored to replay
};

// "exchange", "no_answer", "daemon_fail", "unmapped_action", "bad_field",
// "no_address", "too_large", "overload", "store_miss"; "" for kNone and
// numbers outside the enum.
std::string_view CauseName(Cause cause);

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// What the answer means in HTTP, before a family shapes it.
struct Verdict {
  Outcome outcome = Outcome::kFailClosed;
  uint16_t status = 0;  // to the visitor; 0 with an allow
  // Allow and fail-open: for the upstream. Otherwise for the visitor.
  std::vector<HttpHeader> headers;
  std::string body;  // a page's; its Content-Type is among the headers

  // What it was made from, for counters and logs.
  Cause cause = Cause::kNone;
  client::Failure failure;  // with Cause::kExchange
  bool has_action = false;  // an answer was acted on
  msg::Response_Action action = msg::Response_Action::PASS;
  std::size_t dropped = 0;  // daemon headers and realIp left out for their bytes

  bool allows() const { return outcome == Outcome::kAllow || outcome == Outcome::kFailOpen; }
};

// The verdict of a decoded answer.
Verdict Decide(const AnswerConfig& config, const msg::Response& response);

// The failure policy's verdict. A `failure` goes with Cause::kExchange;
// the client's decode failure (kBadAnswer) is the undecodable answer.
Verdict Fail(const AnswerConfig& config, Cause cause, client::Failure failure = {});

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
// Should a configuration that missed Validate() give a status that would allow
// at the proxy, the answer is 500 instead: a refusal must never read as an allow.
AnswerView Render(Family family, const Verdict& verdict);

// The visitor's answer (the nginx replay): status, headers, body. An allowing
// verdict has none, nor one whose status is outside 300-599: 500.
AnswerView RenderVisitor(const Verdict& verdict);

// Whether an nginx ask with this verdict needs the replay.
inline bool NeedsReplay(const Verdict& verdict) { return !verdict.allows(); }

}  // namespace gate

#endif  // CHK_GATE_ANSWER_H_
