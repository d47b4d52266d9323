// Helpers for the C interface's tests: owning handles, texts as strings, the
// non-blocking form driven by poll() (the tests' own loop, not the library's),
// and answer frames built from a whole Response.
#ifndef CHK_CLIENT_CAPI_TESTING_H_
#define CHK_CLIENT_CAPI_TESTING_H_

#include <chk/client.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msg/message.pb.h"

namespace capi_testing {

struct RequestFree {
  void operator()(chk_request* r) const { chk_request_free(r); }
};
struct ExchangeFree {
  void operator()(chk_exchange* x) const { chk_exchange_free(x); }
};
using Request = std::unique_ptr<chk_request, RequestFree>;
using Exchange = std::unique_ptr<chk_exchange, ExchangeFree>;

inline Request NewRequest() { return Request(chk_request_new()); }
inline Exchange NewExchange() { return Exchange(chk_exchange_new()); }

inline std::string Str(chk_text t) { return std::string(t.ptr, t.len); }

// A request whose only field set is `ip`.
inline Request IpRequest(std::string_view ip) {
  Request r = NewRequest();
  chk_request_set_ip(r.get(), ip.data(), ip.size());
  return r;
}

// How a test runs an exchange: chk_exchange_run, or start and advance.
enum class Form { kBlocking, kNonBlocking };
inline const char* FormName(Form f) { return f == Form::kBlocking ? "blocking" : "non-blocking"; }

// Start, then poll for the events asked for until the timeout the exchange
// gives, then advance, until the end. Returns the outcome.
inline int RunNonBlocking(chk_exchange* x, std::string_view path, const chk_request* req,
                          int64_t timeout_ms) {
  int rc = chk_exchange_start(x, path.data(), path.size(), req, timeout_ms);
  while (rc == CHK_PENDING) {
    pollfd p{chk_exchange_fd(x), static_cast<short>(chk_exchange_events(x)), 0};
    ::poll(&p, 1, static_cast<int>(chk_exchange_timeout_ms(x)));
    rc = chk_exchange_advance(x);
  }
  return rc;
}

inline int Run(Form form, chk_exchange* x, std::string_view path, const chk_request* req,
               int64_t timeout_ms) {
  if (form == Form::kBlocking) {
    return chk_exchange_run(x, path.data(), path.size(), req, timeout_ms);
  }
  return RunNonBlocking(x, path, req, timeout_ms);
}

// One frame carrying `payload`, which must be at most 65535 bytes.
inline std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {static_cast<uint8_t>(payload.size() >> 8),
                            static_cast<uint8_t>(payload.size() & 0xFF)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline std::vector<uint8_t> AnswerFrame(const msg::Response& resp) {
  auto [payload, err] = resp.Marshal();
  return Frame(payload);
}

}  // namespace capi_testing

#endif  // CHK_CLIENT_CAPI_TESTING_H_
