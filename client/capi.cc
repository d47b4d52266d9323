// The C interface over client::Exchange. Every entry point is noexcept: the C++
// side returns errors as values and its exchange calls are noexcept; the only
// thing that can be thrown here (an allocation by a request setter) is caught
// and given back as CHK_ENOMEM.
#include <chk/client.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/client.h"
#include "client/failure.h"
#include "internal/frame/frame.h"
#include "internal/msg/message.pb.h"

// The C constants are the C++ values, number for number.
static_assert(CHK_PENDING == static_cast<int>(client::Outcome::kPending) &&
              CHK_ANSWERED == static_cast<int>(client::Outcome::kAnswered) &&
              CHK_NO_ANSWER == static_cast<int>(client::Outcome::kNoAnswer) &&
              CHK_FAILED == static_cast<int>(client::Outcome::kFailed));
static_assert(CHK_WANT_READ == static_cast<int>(client::Want::kRead) &&
              CHK_WANT_WRITE == static_cast<int>(client::Want::kWrite));
static_assert(CHK_STEP_NONE == static_cast<int>(client::Step::kNone) &&
              CHK_STEP_DIAL == static_cast<int>(client::Step::kDial) &&
              CHK_STEP_FRAME == static_cast<int>(client::Step::kFrame) &&
              CHK_STEP_WRITE == static_cast<int>(client::Step::kWrite) &&
              CHK_STEP_READ == static_cast<int>(client::Step::kRead) &&
              CHK_STEP_DECODE == static_cast<int>(client::Step::kDecode) &&
              CHK_STEP_CANCEL == static_cast<int>(client::Step::kCancel));
static_assert(CHK_KIND_NONE == static_cast<int>(client::Kind::kNone) &&
              CHK_KIND_TIMEOUT == static_cast<int>(client::Kind::kTimeout) &&
              CHK_KIND_NO_SOCKET == static_cast<int>(client::Kind::kNoSocket) &&
              CHK_KIND_REFUSED == static_cast<int>(client::Kind::kRefused) &&
              CHK_KIND_PERMISSION == static_cast<int>(client::Kind::kPermission) &&
              CHK_KIND_BUSY == static_cast<int>(client::Kind::kBusy) &&
              CHK_KIND_RESOURCES == static_cast<int>(client::Kind::kResources) &&
              CHK_KIND_INVALID_PATH == static_cast<int>(client::Kind::kInvalidPath) &&
              CHK_KIND_RESET == static_cast<int>(client::Kind::kReset) &&
              CHK_KIND_CLOSED_EARLY == static_cast<int>(client::Kind::kClosedEarly) &&
              CHK_KIND_BAD_ANSWER == static_cast<int>(client::Kind::kBadAnswer) &&
              CHK_KIND_TOO_LARGE == static_cast<int>(client::Kind::kTooLarge) &&
              CHK_KIND_CANCELED == static_cast<int>(client::Kind::kCanceled) &&
              CHK_KIND_OTHER == static_cast<int>(client::Kind::kOther));
static_assert(CHK_MAX_REQUEST_SIZE == frame::kMaxPayloadSize);
static_assert(CHK_MAX_TIMEOUT_MS == INT32_MAX, "every timeout accepted fits poll()'s int");
// The header's macros agree with each other (they look alike to a linter).
// NOLINTNEXTLINE(misc-redundant-expression)
static_assert(CHK_CLIENT_VERSION == CHK_CLIENT_VERSION_MAJOR * 10000 +
                                        CHK_CLIENT_VERSION_MINOR * 100 + CHK_CLIENT_VERSION_PATCH);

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

// The request's size as the codec counts it.
std::size_t Size(const msg::Request& r) { return static_cast<std::size_t>(r.Size()); }

// What one more header entry adds to a request: the entry's own encoding
// (the codec's count) inside a field of the list, with its one-byte tag and
// its length. The entry holds two texts of at most a frame each, so nothing
// overflows.
std::size_t HeaderFieldSize(const msg::Header& h) {
  const auto inner = static_cast<uint64_t>(h.Size());
  return static_cast<std::size_t>(1 + static_cast<uint64_t>(msg::sovMessage(inner)) + inner);
}

// A text argument: NULL is allowed only for an empty text.
bool BadText(const char* ptr, std::size_t len) { return ptr == nullptr && len != 0; }

int SetText(chk_request* r, std::string msg::Request::*field, const char* ptr,
            std::size_t len) noexcept {
  if (r == nullptr || BadText(ptr, len)) return CHK_ENULL;
  if (len > kMaxRequest) return CHK_ERANGE;
  std::string& target = r->req.*field;
  std::string copy;
  try {
    // Copy first, so that a failed allocation leaves the field as it was.
    copy.assign(ptr == nullptr ? "" : ptr, len);
  } catch (const std::bad_alloc&) {
    return CHK_ENOMEM;
  }
  // Tried in place and counted by the codec; swapped back when it does not fit.
  target.swap(copy);
  const std::size_t size = Size(r->req);
  if (size > kMaxRequest) {
    target.swap(copy);
    return CHK_ERANGE;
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

// The C outcome of an exchange.
int OutcomeOf(const client::Exchange& ex) {
  switch (ex.outcome()) {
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

int Outcome(const chk_exchange* x) { return OutcomeOf(x->ex); }

int Start(chk_exchange* x, const char* path, std::size_t path_len, const chk_request* req,
          int64_t timeout_ms) noexcept {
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

int chk_client_version(void) CHK_NOEXCEPT { return CHK_CLIENT_VERSION; }

// ---- Requests ----------------------------------------------------------------

chk_request* chk_request_new(void) CHK_NOEXCEPT {
  auto* r = new (std::nothrow) chk_request;
  if (r != nullptr) r->size = Size(r->req);
  return r;
}

void chk_request_free(chk_request* req) CHK_NOEXCEPT { delete req; }

int chk_request_reset(chk_request* req) CHK_NOEXCEPT {
  if (req == nullptr) return CHK_ENULL;
  req->req.Reset();
  req->size = Size(req->req);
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
  try {
    msg::Header h;
    h.Name.assign(name == nullptr ? "" : name, name_len);
    h.Value.assign(value == nullptr ? "" : value, value_len);
    const std::size_t size = req->size + HeaderFieldSize(h);
    if (size > kMaxRequest) return CHK_ERANGE;
    req->req.Header.push_back(std::move(h));
    req->size = size;
  } catch (const std::bad_alloc&) {
    return CHK_ENOMEM;
  }
  return CHK_OK;
}

int chk_request_clear_headers(chk_request* req) CHK_NOEXCEPT {
  if (req == nullptr) return CHK_ENULL;
  req->req.Header.clear();
  req->size = Size(req->req);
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
  return Start(x, path, path_len, req, timeout_ms);
}

int chk_exchange_run(chk_exchange* x, const char* path, size_t path_len, const chk_request* req,
                     int64_t timeout_ms) CHK_NOEXCEPT {
  if (const int rc = CheckStart(x, path, path_len, req, timeout_ms); rc != CHK_OK) return rc;
  Start(x, path, path_len, req, timeout_ms);
  // The exchange's own poll() loop over Advance: poll and the exchange's reads
  // and writes are the only system calls it adds.
  x->ex.Wait();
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
  x->ex.Advance();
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

int chk_exchange_failure(const chk_exchange* x, int* step, int* kind, int* errnum) CHK_NOEXCEPT {
  if (x == nullptr) return CHK_ENULL;
  if (!x->started) return CHK_ESTATE;
  const client::Failure f = x->ex.failure();
  if (step != nullptr) *step = static_cast<int>(f.step);
  if (kind != nullptr) *kind = static_cast<int>(f.kind);
  if (errnum != nullptr) *errnum = f.errnum;
  return CHK_OK;
}

chk_text chk_step_name(int step) CHK_NOEXCEPT {
  // Only numbers of the enumeration are converted; the others have no name.
  if (step < 0 || step > CHK_STEP_CANCEL) return Text({});
  return Text(client::StepName(static_cast<client::Step>(step)));
}

chk_text chk_kind_name(int kind) CHK_NOEXCEPT {
  if (kind < 0 || kind > CHK_KIND_OTHER) return Text({});
  return Text(client::KindName(static_cast<client::Kind>(kind)));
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

// ---- Packed exchanges (one call per exchange, for bindings) -----------------
// Kept apart from the rest: it only builds on client::Exchange and the
// chk_exchange object.

namespace {
namespace packed {

// Little-endian 32-bit words, read and written byte by byte.
uint32_t Word(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void PutWord(char* p, uint32_t v) {
  auto* b = reinterpret_cast<unsigned char*>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}

constexpr std::size_t kRequestTexts = 7;
constexpr std::size_t kResultTexts = 7;
static_assert(CHK_PACKED_WORDS == 6 + kResultTexts);

// Fills `out` from a packed request; CHK_ERANGE when the buffer does not hold
// exactly what its words say, or the request would not fit a frame.
int Unpack(const char* p, std::size_t n, msg::Request* out) {
  constexpr std::size_t kHead = 4 * (kRequestTexts + 1);
  if (n < kHead) return CHK_ERANGE;
  const std::size_t headers = Word(p + 4 * kRequestTexts);
  // Each entry takes two words: the count is bounded by what is left.
  if (headers > (n - kHead) / 8) return CHK_ERANGE;
  const std::size_t words_end = kHead + 8 * headers;
  // The texts' bytes, each at most what the buffer has left after the words.
  std::size_t text = words_end;
  const auto take = [&](std::size_t word, std::string* field) -> bool {
    const std::size_t len = Word(p + 4 * word);
    if (len > n - text) return false;
    field->assign(p + text, len);
    text += len;
    return true;
  };
  std::string* const fields[kRequestTexts] = {&out->Ip,      &out->Ua,   &out->Url,   &out->Uid,
                                              &out->Captcha, &out->Host, &out->Locale};
  for (std::size_t i = 0; i < kRequestTexts; ++i) {
    if (!take(i, fields[i])) return CHK_ERANGE;
  }
  out->Header.resize(headers);
  for (std::size_t i = 0; i < headers; ++i) {
    const std::size_t w = kRequestTexts + 1 + 2 * i;
    if (!take(w, &out->Header[i].Name) || !take(w + 1, &out->Header[i].Value)) return CHK_ERANGE;
  }
  if (text != n) return CHK_ERANGE;
  if (out->Size() > CHK_MAX_REQUEST_SIZE) return CHK_ERANGE;
  return CHK_OK;
}

// The packed result of an exchange that has ended: its size, and the bytes
// written when `cap` holds them.
std::size_t Pack(const client::Exchange& ex, char* out, std::size_t cap) {
  const int outcome = OutcomeOf(ex);
  // response() and err() give zero values for the outcomes they do not belong to.
  const msg::Response& r = ex.response();
  const msg::SplashRedirect* redirect = msg::GetSplashredirect(&r);
  const std::span<const msg::Header> headers = msg::GetHeader(&r);
  const std::string_view error = outcome == CHK_FAILED ? ex.err().Message() : std::string_view();
  const std::string_view texts[kResultTexts] = {msg::GetIp(&r),
                                                msg::GetSplashscreen(&r),
                                                msg::GetLocation(redirect),
                                                msg::GetCookie(redirect),
                                                msg::GetRealIp(&r),
                                                msg::GetCaptchapage(&r),
                                                error};
  // Everything here comes from one answer frame of at most 64 KiB (and a
  // failure text), so no sum comes near the range of size_t or of a word.
  std::size_t size = 4 * (CHK_PACKED_WORDS + 2 * headers.size());
  for (std::string_view t : texts) size += t.size();
  for (const msg::Header& h : headers) size += h.Name.size() + h.Value.size();
  if (size > cap || out == nullptr) return size;

  char* w = out;
  const auto word = [&w](std::size_t v) {
    PutWord(w, static_cast<uint32_t>(v));
    w += 4;
  };
  word(size);
  word(static_cast<uint32_t>(outcome));
  word(static_cast<uint32_t>(msg::GetStatus(&r)));
  word(static_cast<uint32_t>(msg::GetAction(&r)));
  word(redirect != nullptr ? 1 : 0);
  word(headers.size());
  for (std::string_view t : texts) word(t.size());
  for (const msg::Header& h : headers) {
    word(h.Name.size());
    word(h.Value.size());
  }
  const auto bytes = [&w](std::string_view t) {
    if (!t.empty()) std::memcpy(w, t.data(), t.size());
    w += t.size();
  };
  for (std::string_view t : texts) bytes(t);
  for (const msg::Header& h : headers) {
    bytes(h.Name);
    bytes(h.Value);
  }
  return size;
}

// Waits as Exchange::Wait does, but gives up at a signal: false then, with the
// exchange still in flight.
bool WaitUnlessSignaled(client::Exchange& ex) {
  while (!ex.done()) {
    pollfd p{ex.fd(), static_cast<short>(ex.want()), 0};
    const auto left = ex.deadline() - client::Clock::now();
    int ms = 0;
    if (left > client::Clock::duration::zero()) {
      // Rounded up, so that the wait never ends just before the deadline;
      // a long deadline is waited for in steps.
      const auto up = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      ms = up < (1 << 30) ? static_cast<int>(up) : (1 << 30);
    }
    if (::poll(&p, 1, ms) < 0 && errno == EINTR) return false;
    // Ready, timed out or failed: Advance finds out which.
    ex.Advance();
  }
  return true;
}

}  // namespace packed
}  // namespace

extern "C" {

int chk_exchange_start_packed(chk_exchange* x, const char* path, size_t path_len, const char* req,
                              size_t req_len, int64_t timeout_ms) CHK_NOEXCEPT {
  if (x == nullptr || (path == nullptr && path_len != 0) || (req == nullptr && req_len != 0)) {
    return CHK_ENULL;
  }
  if (timeout_ms < 0 || timeout_ms > CHK_MAX_TIMEOUT_MS) return CHK_ERANGE;
  try {
    msg::Request request;
    if (const int rc = packed::Unpack(req, req_len, &request); rc != CHK_OK) return rc;
    const client::Clock::time_point deadline =
        client::Clock::now() + std::chrono::milliseconds(timeout_ms);
    x->ex.Start(std::string_view(path == nullptr ? "" : path, path_len), request, deadline);
    x->started = true;
  } catch (const std::bad_alloc&) {
    x->ex.Cancel();
    return CHK_ENOMEM;
  }
  return OutcomeOf(x->ex);
}

int chk_exchange_wait_packed(chk_exchange* x, char* out, size_t out_cap,
                             size_t* out_len) CHK_NOEXCEPT {
  if (x == nullptr || out_len == nullptr || (out == nullptr && out_cap != 0)) return CHK_ENULL;
  *out_len = 0;
  if (!x->started) return CHK_ESTATE;
  try {
    if (!packed::WaitUnlessSignaled(x->ex)) return CHK_PENDING;
  } catch (const std::bad_alloc&) {
    x->ex.Cancel();
    return CHK_ENOMEM;
  }
  *out_len = packed::Pack(x->ex, out, out_cap);
  return OutcomeOf(x->ex);
}

int chk_exchange_run_packed(chk_exchange* x, const char* path, size_t path_len, const char* req,
                            size_t req_len, int64_t timeout_ms, char* out, size_t out_cap,
                            size_t* out_len) CHK_NOEXCEPT {
  if (out_len == nullptr || (out == nullptr && out_cap != 0)) return CHK_ENULL;
  *out_len = 0;
  const int rc = chk_exchange_start_packed(x, path, path_len, req, req_len, timeout_ms);
  if (rc < 0) return rc;
  return chk_exchange_wait_packed(x, out, out_cap, out_len);
}

size_t chk_exchange_pack(const chk_exchange* x, char* out, size_t out_cap) CHK_NOEXCEPT {
  if (x == nullptr || !x->started || !x->ex.done()) return 0;
  return packed::Pack(x->ex, out, out_cap);
}

}  // extern "C"
