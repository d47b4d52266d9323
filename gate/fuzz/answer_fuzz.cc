// The answer mapping over any daemon answer: the first byte chooses a
// configuration (fail mode, FAIL acted on, daemon headers carried and where,
// redirects followed, unknown actions denied), the rest is decoded with
// msg::Response::Unmarshal. Every answer that decodes, and every failure, must
// map for each family to a well-formed HTTP answer that keeps the family's
// contract; a finding aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "gate/answer.h"
#include "gate/config.h"
#include "gate/http.h"
#include "internal/msg/message.pb.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "answer_fuzz: %s\n", what);
    std::abort();
  }
}

gate::Config MakeConfig(uint8_t bits) {
  gate::Config config = gate::DefaultConfig();
  gate::AnswerConfig& a = config.answer;
  if (bits & 1) a.failure.mode = gate::FailMode::kClosed;
  if (bits & 2) a.act_on_fail_status = true;
  if (bits & 4) {
    a.daemon_headers = {{"a", ""}, {"X-Score", "X-Chk-Score"}, {"b", "c"}};
    a.daemon_headers_to = {(bits & 64) != 0, true};
  }
  if (bits & 8) a.real_ip_to = {true, true};
  if (bits & 16) {
    const gate::ActionTable defaults;
    for (const auto& [action, rule] : defaults.entries()) {
      gate::ActionRule r = rule;
      r.follow_redirect = false;
      a.actions.Set(action, r);
    }
  }
  if (bits & 32) a.actions.unknown = {gate::Behaviour::kDeny, 451, {}, true};
  if (bits & 128) {
    a.actions.Set(0, {gate::Behaviour::kRedirect, 429, gate::PageSource::kSplashscreen, true});
  }
  return config;
}

void CheckAnswer(gate::Family family, const gate::Verdict& v, const gate::AnswerView& view,
                 bool replay) {
  Check(view.status >= 100 && view.status <= 599, "status outside 100-599");
  for (const gate::HttpHeader& h : view.headers) {
    Check(gate::IsToken(h.name), "a header name that is not a token");
    Check(gate::IsFieldValue(h.value), "a control byte in a header value");
  }
  if (!view.body.empty()) Check(v.outcome == gate::Outcome::kPage, "a body outside a page");
  if (replay) {
    Check(!v.allows(), "an allow replayed");
    return;
  }
  const bool two = view.status >= 200 && view.status < 300;
  switch (family) {
    case gate::Family::kNginx:
      Check(view.status == (v.allows() ? 204 : 401), "nginx: not 204 or 401");
      break;
    case gate::Family::kForwardAuth:
      Check(two == v.allows(), "forward-auth: 2xx is an allow and only an allow");
      break;
    case gate::Family::kEnvoy:
      Check((view.status == 200) == v.allows(), "envoy: 200 is an allow and only an allow");
      if (v.outcome == gate::Outcome::kDeny || v.outcome == gate::Outcome::kPage) {
        Check(view.status < 500, "envoy: a verdict as a 5xx");
      }
      if (v.outcome == gate::Outcome::kFailClosed)
        Check(view.status >= 500, "envoy: a 4xx failure");
      break;
    case gate::Family::kModule:  // the module answers from the verdict itself
      break;
  }
  if (v.outcome == gate::Outcome::kRedirect && family != gate::Family::kNginx) {
    bool location = false;
    for (const gate::HttpHeader& h : view.headers) {
      location = location || (h.name == "Location" && !h.value.empty());
    }
    Check(location, "a redirect without a Location");
  }
}

void CheckVerdict(const gate::Verdict& v) {
  for (const gate::Family family :
       {gate::Family::kNginx, gate::Family::kForwardAuth, gate::Family::kEnvoy}) {
    CheckAnswer(family, v, gate::Render(family, v), false);
    if (family == gate::Family::kNginx && gate::NeedsReplay(v)) {
      CheckAnswer(family, v, gate::RenderVisitor(v), true);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const gate::Config config = MakeConfig(data[0]);
  Check(!gate::Validate(config), "the fuzz configuration does not validate");
  msg::Response response;
  if (response.Unmarshal(std::span<const uint8_t>(data + 1, size - 1))) {
    // Undecodable: the client reports it as a decode failure.
    CheckVerdict(gate::Fail(config.answer, gate::Cause::kExchange,
                            {client::Step::kDecode, client::Kind::kBadAnswer, 0}));
    return 0;
  }
  CheckVerdict(gate::Decide(config.answer, response));
  return 0;
}
