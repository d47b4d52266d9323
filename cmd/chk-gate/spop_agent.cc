#include "cmd/chk-gate/spop_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "gate/http.h"
#include "internal/msg/message.pb.h"

namespace gatesrv {
namespace {

// The fields each named argument becomes; the address and URL headers are the
// agent endpoint's own.
struct ArgField {
  std::string_view arg;
  std::string_view field;
};
constexpr ArgField kArgFields[] = {
    {"ip", "X-Real-IP"},  {"xff", "X-Forwarded-For"},    {"url", "X-Original-URI"},
    {"host", "Host"},     {"ua", "User-Agent"},          {"locale", "Accept-Language"},
    {"cookie", "Cookie"}, {"unique_id", "X-Request-Id"},
};
constexpr std::size_t kNamed = std::size(kArgFields);

bool IsText(const spop::Value& v) {
  return v.type == spop::DataType::kString || v.type == spop::DataType::kBinary;
}

// A header entry's name from "hdr_NAME": '_' back to '-', written into `buf`.
std::string_view HeaderName(std::string_view arg, std::array<char, 128>* buf) {
  const std::string_view rest = arg.substr(4);
  if (rest.empty() || rest.size() > buf->size()) return {};
  for (std::size_t i = 0; i < rest.size(); ++i) (*buf)[i] = rest[i] == '_' ? '-' : rest[i];
  return {buf->data(), rest.size()};
}

}  // namespace

gate::Endpoint AgentEndpoint() {
  gate::Endpoint e;
  e.family = gate::Family::kForwardAuth;
  e.path = "spop";
  e.address_headers = {"X-Real-IP", "X-Forwarded-For"};
  e.url_headers = {"X-Original-URI"};
  return e;
}

gate::HttpRequest AgentRequest::Http(gate::Peer peer) const {
  gate::HttpRequest r;
  r.method = "GET";
  r.target = "/";
  for (std::size_t i = 0; i < n; ++i) {
    if (fields[i].name == "X-Original-URI") r.target = fields[i].value;
  }
  r.fields = std::span<const gate::Field>(fields.data(), n);
  r.peer = peer;
  return r;
}

bool ReadNotify(const gate::RequestConfig& config, std::span<const uint8_t> payload,
                AgentRequest* out) {
  out->n = 0;
  out->unique_id = {};
  out->ignored = 0;
  std::array<bool, kNamed> seen{};
  auto& names = out->names;
  std::size_t named_headers = 0;
  spop::MessageReader messages(payload);
  spop::Message m;
  while (messages.Next(&m)) {
    spop::KvReader args(m.args, m.nargs);
    spop::Kv kv;
    while (args.Next(&kv)) {
      const spop::Value& v = kv.value;
      if (out->n == out->fields.size()) {
        ++out->ignored;
        continue;
      }
      std::size_t i = 0;
      while (i < kNamed && kArgFields[i].arg != kv.name) ++i;
      if (i < kNamed) {
        if (seen[i]) {
          ++out->ignored;
          continue;
        }
        std::string_view value;
        if (i == 0 && (v.type == spop::DataType::kIpv4 || v.type == spop::DataType::kIpv6)) {
          const int af = v.type == spop::DataType::kIpv4 ? AF_INET : AF_INET6;
          if (inet_ntop(af, v.ip.data(), out->ip_text.data(), socklen_t{sizeof(out->ip_text)}) ==
              nullptr) {
            ++out->ignored;
            continue;
          }
          value = out->ip_text.data();
        } else if (IsText(v)) {
          value = v.bytes;
        } else {
          ++out->ignored;  // null (HAProxy's absent sample) and other types
          continue;
        }
        seen[i] = true;
        // The unique id goes under the configured request id header, where
        // the core reads the replay store's key.
        out->fields[out->n++] = {
            i == kNamed - 1 ? std::string_view(config.request_id_header) : kArgFields[i].field,
            value};
        if (i == kNamed - 1) out->unique_id = value;
        continue;
      }
      if (kv.name.starts_with("hdr_") && IsText(v) && named_headers < names.size()) {
        const std::string_view name = HeaderName(kv.name, &names[named_headers]);
        // Only a configured forwarded header, and never one of the fields
        // above: an argument must not stand in for the address or the URL.
        const bool listed =
            std::any_of(config.forward_headers.begin(), config.forward_headers.end(),
                        [&](const std::string& h) { return gate::EqualsIgnoreCase(h, name); });
        const bool reserved =
            std::any_of(std::begin(kArgFields), std::end(kArgFields),
                        [&](const ArgField& a) { return gate::EqualsIgnoreCase(a.field, name); }) ||
            gate::EqualsIgnoreCase(name, "X-Forwarded-Host") ||
            gate::EqualsIgnoreCase(name, "X-Forwarded-Proto") ||
            gate::EqualsIgnoreCase(name, config.request_id_header);
        if (!name.empty() && listed && !reserved) {
          ++named_headers;
          out->fields[out->n++] = {name, v.bytes};
          continue;
        }
      }
      ++out->ignored;
    }
    if (args.failed()) return false;
  }
  return !messages.failed();
}

std::string VarNameOfHeader(std::string_view header) {
  std::string out = "hdr_";
  for (const char c : header) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == '-') {
      out.push_back('_');
    } else {
      return {};
    }
  }
  return header.empty() ? std::string() : out;
}

std::size_t WriteVerdictAck(const gate::AnswerConfig& config, const gate::Verdict& verdict,
                            uint64_t stream_id, uint64_t frame_id, uint32_t max_frame_size,
                            std::string_view unique_id, std::string* out, bool* needs_store) {
  using spop::VarScope;
  constexpr VarScope kTxn = VarScope::kTransaction;
  *needs_store = false;
  std::size_t left_out = 0;
  const std::size_t start = out->size();
  spop::FrameWriter w(out, max_frame_size, spop::FrameType::kAck, stream_id, frame_id);
  // The outcome first: every frame size holds it, so HAProxy always sees a verdict.
  (void)w.SetVarString(kTxn, "outcome", gate::OutcomeName(verdict.outcome));
  bool ok = true;
  if (verdict.has_action) ok = ok && w.SetVarString(kTxn, "action", msg::String(verdict.action));
  if (!verdict.allows()) ok = ok && w.SetVarUint(kTxn, "status", verdict.status);
  if (verdict.outcome == gate::Outcome::kFailOpen) {
    ok = ok && w.SetVarString(kTxn, "fail_open", gate::FailureName(verdict));
  } else if (verdict.outcome == gate::Outcome::kExempt) {
    // Marked for the upstream as the other families mark it.
    ok = ok && w.SetVarString(kTxn, "fail_open", gate::OutcomeName(verdict.outcome));
  }
  std::string_view content_type;
  for (const gate::HttpHeader& h : verdict.headers) {
    if (gate::EqualsIgnoreCase(h.name, "Location")) {
      ok = ok && w.SetVarString(kTxn, "location", h.value);
    } else if (gate::EqualsIgnoreCase(h.name, "Set-Cookie")) {
      ok = ok && w.SetVarString(kTxn, "cookie", h.value);
    } else if (!config.real_ip_header.empty() &&
               gate::EqualsIgnoreCase(h.name, config.real_ip_header)) {
      ok = ok && w.SetVarString(kTxn, "real_ip", h.value);
    } else if (gate::EqualsIgnoreCase(h.name, "Content-Type")) {
      content_type = h.value;
    } else if (gate::EqualsIgnoreCase(h.name, "Cache-Control") ||
               gate::EqualsIgnoreCase(h.name, config.failure.open_marker)) {
      // HAProxy's rules set their own; the marker's cause is fail_open.
    } else {
      const std::string name = VarNameOfHeader(h.name);
      if (name.empty()) {
        ++left_out;
      } else {
        ok = ok && w.SetVarString(kTxn, name, h.value);
      }
    }
  }
  if (verdict.outcome == gate::Outcome::kPage) {
    ok = ok && w.SetVarString(kTxn, "content_type", content_type);
  }
  // Every refusal is also kept for the replay under the unique-id, so that
  // HAProxy can answer it exactly as the core renders it (status, headers,
  // page) whatever its size.
  if (!verdict.allows() && !unique_id.empty()) {
    ok = ok && w.SetVarString(kTxn, "token", unique_id);
    *needs_store = ok;
  }
  // No page inline: HAProxy 2.6's `http-request return` takes its status as a
  // literal only, so a page with the daemon's status is served by the replay.
  if (!ok) {
    // The variables did not fit the frame: the outcome and status alone, which
    // the snippet refuses with; a refusal stays one, an allow an allow.
    out->resize(start);
    *needs_store = false;
    spop::FrameWriter small(out, max_frame_size, spop::FrameType::kAck, stream_id, frame_id);
    (void)small.SetVarString(kTxn, "outcome", gate::OutcomeName(verdict.outcome));
    if (!verdict.allows()) (void)small.SetVarUint(kTxn, "status", verdict.status);
    small.Finish();
    return left_out;
  }
  w.Finish();
  return left_out;
}

}  // namespace gatesrv
