// The agent family's meaning, between the protocol (spop.h) and the core: a
// NOTIFY's message arguments → the core's HttpRequest, and a Verdict → the
// ACK's transaction variables that HAProxy's own rules act on. No I/O.
//
// Arguments of the message (any other name is ignored; only the first of each
// counts; texts as string or binary data):
//   ip          the visitor's address: HAProxy's `src`, typed IPv4 or IPv6, or a text
//   xff         a forwarded chain, used when there is no `ip`
//   url         path and query (HAProxy's `url`)
//   host        the Host header
//   ua          the User-Agent header
//   locale      the Accept-Language header
//   cookie      the Cookie header: uid and captcha are read from it, else from the URL's query
//   unique_id   HAProxy's unique-id: the replay store's key
//   hdr_NAME    a header entry, NAME with '_' for '-' ("hdr_referer"), taken only
//               when NAME is among the configured forwarded headers
// The agent's peer is HAProxy: as every family, its forwarded values are
// believed only when the peer is trusted (loopback and Unix sockets by default);
// an untrusted peer's own address is the visitor's.
//
// Variables set (scope txn; HAProxy prefixes them with the agent's var-prefix,
// "chk" in the shipped snippet: txn.chk.outcome):
//   outcome       allow, deny, page, redirect, fail_open, fail_closed, overload, ...
//   action        the daemon's action acted on
//   status        the visitor's status (not with an allow)
//   location      a redirect's Location
//   cookie        a redirect's Set-Cookie value
//   real_ip       the daemon's real address (allow)
//   fail_open     the failure's name, with fail_open
//   content_type  a page's Content-Type
//   token         the replay store's key (the unique-id): HAProxy fetches the
//                 answer from the gate's replay path with it, a page of any size
//                 (no page goes inline: HAProxy 2.6 returns a literal status only)
//   hdr_NAME      each daemon header the configuration lists, under its name out,
//                 lower case with '-' as '_' (X-Chk-Score → hdr_x_chk_score); a name
//                 with any other byte than letters, digits and '-' is left out
// Every value that becomes a header went through the core's checks (no CR, LF,
// NUL or other byte HTTP forbids) before it gets here.
#ifndef CHK_CMD_CHK_GATE_SPOP_AGENT_H_
#define CHK_CMD_CHK_GATE_SPOP_AGENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/chk-gate/spop.h"
#include "gate/answer.h"
#include "gate/config.h"
#include "gate/request.h"

namespace gatesrv {

// The endpoint a NOTIFY maps through: the forward-auth contract, its address
// in X-Real-IP (from `ip`), else X-Forwarded-For (from `xff`), its URL in
// X-Original-URI. Not one of the configuration's endpoints: HAProxy asks no path.
gate::Endpoint AgentEndpoint();

// The fields of one NOTIFY, as views into its frame and into this object.
struct AgentRequest {
  static constexpr std::size_t kMaxFields = 64;
  std::array<gate::Field, kMaxFields> fields{};
  std::size_t n = 0;
  std::array<char, 48> ip_text{};  // a typed address as text
  // Header names, which the frame holds only as "hdr_..." ('-' as '_').
  std::array<std::array<char, 128>, kMaxFields> names{};
  std::string_view unique_id;
  std::size_t ignored = 0;  // arguments not taken (unknown, repeated, wrong type, beyond the bound)
  gate::HttpRequest Http(gate::Peer peer) const;
};

// Reads the arguments of every message of a NOTIFY payload into *out; false
// when the payload does not parse (the connection ends with kInvalid).
bool ReadNotify(const gate::RequestConfig& config, std::span<const uint8_t> payload,
                AgentRequest* out);

// The ACK for a verdict, appended to *out: the variables above. *needs_store is
// set when a refusal goes by token (the caller stores the verdict under the
// unique-id). Without a unique-id the snippet refuses a page with 503, never
// lets it through. Returns the daemon headers left out for their names.
std::size_t WriteVerdictAck(const gate::AnswerConfig& config, const gate::Verdict& verdict,
                            uint64_t stream_id, uint64_t frame_id, uint32_t max_frame_size,
                            std::string_view unique_id, std::string* out, bool* needs_store);

// The variable name of a header out: "hdr_" and the name in lower case with
// '-' as '_'; empty when the name has another byte.
std::string VarNameOfHeader(std::string_view header);

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_SPOP_AGENT_H_
