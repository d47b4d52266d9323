// The C interface over client::Exchange. Every entry point is noexcept: the C++
// side returns errors as values, and the only thing that can be thrown on the
// way (an allocation) is caught here and given back as CHK_ENOMEM.
#include <chk/client.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.h"
#include "internal/msg/message.pb.h"

struct chk_request {
  msg::Request req;
  // What `req` encodes to, kept up to date by every setter so that a change
  // that would not fit a frame is refused before it is made, without walking
  // the header list each time.
  std::size_t size = 0;
};

// An exchange object; the outcome before the first start is CHK_ESTATE, which
// client::Exchange does not tell apart from a failure.
struct chk_exchange {
  client::Exchange ex;
  bool started = false;
};

// chk_response is never defined: a pointer to one is a pointer to the
// msg::Response held by the exchange that received it.

namespace {

using client::Clock;

constexpr std::size_t kMaxRequest = CHK_MAX_REQUEST_SIZE;

chk_text Text(std::string_view s) {
  // An empty text still points somewhere, as the header promises.
  if (s.empty()) return {"", 0};
  return {s.data(), s.size()};
}

// The bytes of a varint of `n`.
std::size_t VarintSize(std::size_t n) {
  std::size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

// A length-delimited field of `n` bytes with its one-byte tag (field numbers
// here are all below 16). `n` <= kMaxRequest, so nothing overflows.
std::size_t FieldSize(std::size_t n) { return 1 + VarintSize(n) + n; }

std::size_t HeaderSize(const msg::Header& h) {
  return FieldSize(FieldSize(h.Name.size()) + FieldSize(h.Value.size()));
}

// A text argument: NULL is allowed only for an empty text.
bool BadText(const char* ptr, std::size_t len) { return ptr == nullptr && len != 0; }

int SetText(chk_request* r, std::string msg::Request::*field, const char* ptr,
            std::size_t len) noexcept {
  if (r == nullptr || BadText(ptr, len)) return CHK_ENULL;
  if (len > kMaxRequest) return CHK_ERANGE;
  std::string& target = r->req.*field;
  const std::size_t size = r->size - FieldSize(target.size()) + FieldSize(len);
  if (size > kMaxRequest) return CHK_ERANGE;
  try {
    // Copy first, so that a failed allocation leaves the field as it was.
    std::string copy(ptr == nullptr ? "" : ptr, len);
    target.swap(copy);
  } catch (const std::bad_alloc&) {
    return CHK_ENOMEM;
  }
  r->size = size;
  return CHK_OK;
}

const msg::Response* Resp(const chk_response* resp) {
  return reinterpret_cast<const msg::Response*>(resp);
}

const msg::Header* ResponseHeader(const chk_response* resp, std::size_t index) {
  const std::span<const msg::Header> list = msg::GetHeader(Resp(resp));
  return index < list.size() ? &list[index] : nullptr;
}

bool InFlight(const chk_exchange* x) { return x->started && !x->ex.done(); }

// Checks the arguments of run and start; CHK_OK when the exchange may begin.
int CheckStart(const chk_exchange* x, const char* path, std::size_t path_len,
               const chk_request* req, int64_t timeout_ms) {
  if (x == nullptr || req == nullptr || BadText(path, path_len)) return CHK_ENULL;
  if (timeout_ms < 0 || timeout_ms > CHK_MAX_TIMEOUT_MS) return CHK_ERANGE;
  return CHK_OK;
}

int Outcome(const chk_exchange* x) {
  switch (x->ex.outcome()) {
    case client::Outcome::kPending:
      return CHK_PENDING;
    case client::Outcome::kAnswered:
      return CHK_ANSWERED;
    case client::Outcome::kNoAnswer:
      return CHK_NO_ANSWER;
    case client::Outcome::kFailed:
      break;
  }
  return CHK_FAILED;
}

int Start(chk_exchange* x, const char* path, std::size_t path_len, const chk_request* req,
          int64_t timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  x->ex.Start(std::string_view(path == nullptr ? "" : path, path_len), req->req, deadline);
  x->started = true;
  return Outcome(x);
}

// Milliseconds left until the exchange's deadline, rounded up, 0 once passed.
int64_t MillisLeft(const chk_exchange* x) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(x->ex.deadline() - Clock::now());
  return left.count() > 0 ? static_cast<int64_t>(left.count()) : 0;
}

}  // namespace

extern "C" {

chk_text chk_default_socket_path(void) CHK_NOEXCEPT { return Text(client::kDefaultSocketPath); }

// ---- Requests ----------------------------------------------------------------

chk_request* chk_request_new(void) CHK_NOEXCEPT {
  auto* r = new (std::nothrow) chk_request;
  if (r != nullptr) r->size = static_cast<std::size_t>(r->req.Size());
  return r;
}

void chk_request_free(chk_request* req) CHK_NOEXCEPT { delete req; }

int chk_request_reset(chk_request* req) CHK_NOEXCEPT {
  if (req == nullptr) return CHK_ENULL;
  req->req.Reset();
  req->size = static_cast<std::size_t>(req->req.Size());
  return CHK_OK;
}

int chk_request_set_ip(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT {
  return SetText(req, &msg::Request::Ip, ptr, len);
}
int chk_request_set_ua(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT {
  return SetText(req, &msg::Request::Ua, ptr, len);
}
int chk_request_set_url(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT {
  return SetText(req, &msg::Request::Url, ptr, len);
}
int chk_request_set_uid(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT {
  return SetText(req, &msg::Request::Uid, ptr, len);
}
int chk_request_set_captcha(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT {
  return SetText(req, &msg::Request::Captcha, ptr, len);
}
int chk_request_set_host(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT {
  return SetText(req, &msg::Request::Host, ptr, len);
}
int chk_request_set_locale(chk_request* req, const char* ptr, size_t len) CHK_NOEXCEPT {
  return SetText(req, &msg::Request::Locale, ptr, len);
}

int chk_request_add_header(chk_request* req, const char* name, size_t name_len, const char* value,
                           size_t value_len) CHK_NOEXCEPT {
  if (req == nullptr || BadText(name, name_len) || BadText(value, value_len)) return CHK_ENULL;
  if (name_len > kMaxRequest || value_len > kMaxRequest) return CHK_ERANGE;
  const std::size_t inner = FieldSize(name_len) + FieldSize(value_len);
  if (inner > kMaxRequest) return CHK_ERANGE;
  const std::size_t size = req->size + FieldSize(inner);
  if (size > kMaxRequest) return CHK_ERANGE;
  try {
    msg::Header h;
    h.Name.assign(name == nullptr ? "" : name, name_len);
    h.Value.assign(value == nullptr ? "" : value, value_len);
    req->req.Header.push_back(std::move(h));
  } catch (const std::bad_alloc&) {
    return CHK_ENOMEM;
  }
  req->size = size;
  return CHK_OK;
}

int chk_request_clear_headers(chk_request* req) CHK_NOEXCEPT {
  if (req == nullptr) return CHK_ENULL;
  for (const msg::Header& h : req->req.Header) req->size -= HeaderSize(h);
  req->req.Header.clear();
  return CHK_OK;
}

size_t chk_request_header_count(const chk_request* req) CHK_NOEXCEPT {
  return req == nullptr ? 0 : req->req.Header.size();
}

size_t chk_request_size(const chk_request* req) CHK_NOEXCEPT {
  return req == nullptr ? 0 : req->size;
}

// ---- Responses ---------------------------------------------------------------

chk_text chk_response_ip(const chk_response* resp) CHK_NOEXCEPT {
  return Text(msg::GetIp(Resp(resp)));
}
int32_t chk_response_status(const chk_response* resp) CHK_NOEXCEPT {
  return static_cast<int32_t>(msg::GetStatus(Resp(resp)));
}
int32_t chk_response_action(const chk_response* resp) CHK_NOEXCEPT {
  return static_cast<int32_t>(msg::GetAction(Resp(resp)));
}
chk_text chk_response_splashscreen(const chk_response* resp) CHK_NOEXCEPT {
  return Text(msg::GetSplashscreen(Resp(resp)));
}
int chk_response_has_splashredirect(const chk_response* resp) CHK_NOEXCEPT {
  return msg::GetSplashredirect(Resp(resp)) != nullptr ? 1 : 0;
}
chk_text chk_response_splashredirect_location(const chk_response* resp) CHK_NOEXCEPT {
  return Text(msg::GetLocation(msg::GetSplashredirect(Resp(resp))));
}
chk_text chk_response_splashredirect_cookie(const chk_response* resp) CHK_NOEXCEPT {
  return Text(msg::GetCookie(msg::GetSplashredirect(Resp(resp))));
}
chk_text chk_response_real_ip(const chk_response* resp) CHK_NOEXCEPT {
  return Text(msg::GetRealIp(Resp(resp)));
}
size_t chk_response_header_count(const chk_response* resp) CHK_NOEXCEPT {
  return msg::GetHeader(Resp(resp)).size();
}
chk_text chk_response_header_name(const chk_response* resp, size_t index) CHK_NOEXCEPT {
  return Text(msg::GetName(ResponseHeader(resp, index)));
}
chk_text chk_response_header_value(const chk_response* resp, size_t index) CHK_NOEXCEPT {
  return Text(msg::GetValue(ResponseHeader(resp, index)));
}
chk_text chk_response_captchapage(const chk_response* resp) CHK_NOEXCEPT {
  return Text(msg::GetCaptchapage(Resp(resp)));
}

chk_text chk_action_name(int32_t action) CHK_NOEXCEPT {
  return Text(msg::Response_Action_name.Find(action).value_or(std::string_view()));
}
chk_text chk_status_name(int32_t status) CHK_NOEXCEPT {
  return Text(msg::Response_Status_name.Find(status).value_or(std::string_view()));
}

// ---- Exchanges ---------------------------------------------------------------

chk_exchange* chk_exchange_new(void) CHK_NOEXCEPT { return new (std::nothrow) chk_exchange; }

void chk_exchange_free(chk_exchange* x) CHK_NOEXCEPT { delete x; }

int chk_exchange_start(chk_exchange* x, const char* path, size_t path_len, const chk_request* req,
                       int64_t timeout_ms) CHK_NOEXCEPT {
  if (const int rc = CheckStart(x, path, path_len, req, timeout_ms); rc != CHK_OK) return rc;
  try {
    return Start(x, path, path_len, req, timeout_ms);
  } catch (const std::bad_alloc&) {
    x->ex.Cancel();
    return CHK_ENOMEM;
  }
}

int chk_exchange_run(chk_exchange* x, const char* path, size_t path_len, const chk_request* req,
                     int64_t timeout_ms) CHK_NOEXCEPT {
  if (const int rc = CheckStart(x, path, path_len, req, timeout_ms); rc != CHK_OK) return rc;
  try {
    Start(x, path, path_len, req, timeout_ms);
    // The exchange's own poll() loop over Advance: poll and the exchange's
    // reads and writes are the only system calls it adds.
    x->ex.Wait();
  } catch (const std::bad_alloc&) {
    x->ex.Cancel();
    return CHK_ENOMEM;
  }
  return Outcome(x);
}

int chk_exchange_fd(const chk_exchange* x) CHK_NOEXCEPT {
  return x != nullptr && InFlight(x) ? x->ex.fd() : -1;
}

int chk_exchange_events(const chk_exchange* x) CHK_NOEXCEPT {
  return x != nullptr && InFlight(x) ? static_cast<int>(x->ex.want()) : 0;
}

int64_t chk_exchange_timeout_ms(const chk_exchange* x) CHK_NOEXCEPT {
  return x != nullptr && InFlight(x) ? MillisLeft(x) : -1;
}

int chk_exchange_advance(chk_exchange* x) CHK_NOEXCEPT {
  if (x == nullptr) return CHK_ENULL;
  if (!InFlight(x)) return CHK_ESTATE;
  try {
    x->ex.Advance();
  } catch (const std::bad_alloc&) {
    x->ex.Cancel();
    return CHK_ENOMEM;
  }
  return Outcome(x);
}

int chk_exchange_cancel(chk_exchange* x) CHK_NOEXCEPT {
  if (x == nullptr) return CHK_ENULL;
  if (!InFlight(x)) return CHK_ESTATE;
  x->ex.Cancel();
  return CHK_OK;
}

int chk_exchange_outcome(const chk_exchange* x) CHK_NOEXCEPT {
  if (x == nullptr) return CHK_ENULL;
  if (!x->started) return CHK_ESTATE;
  return Outcome(x);
}

chk_text chk_exchange_error(const chk_exchange* x) CHK_NOEXCEPT {
  if (x == nullptr || !x->started || x->ex.outcome() != client::Outcome::kFailed) return Text({});
  return Text(x->ex.err().Message());
}

const chk_response* chk_exchange_response(const chk_exchange* x) CHK_NOEXCEPT {
  if (x == nullptr || !x->started || x->ex.outcome() != client::Outcome::kAnswered) return nullptr;
  return reinterpret_cast<const chk_response*>(&x->ex.response());
}

}  // extern "C"
