#include "internal/msg/message.pb.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "internal/msg/message_internal.h"
#include "internal/msg/wire.h"
#include "internal/proto/message_info.h"
#include "internal/proto/registry.h"

namespace msg {

// Start-up objects, in the order they must exist: the name tables and the
// decoder's error values are constant-initialised, so they are ready before any
// start-up code runs; the registration with the runtime comes last in this file.

namespace {
constexpr proto::EnumValue kStatusValues[] = {
    {0, "OK"},
    {1, "FAIL"},
};
constexpr proto::EnumValue kActionValues[] = {
    {0, "PASS"},
    {1, "SPLASH"},
    {2, "DENY"},
    {3, "SPLASH_PASS"},
    {4, "NOTFOUND"},
    {5, "BADREQ"},
    {6, "CAPTCHA_BADATYPES"},
    {7, "CAPTCHA"},
    {8, "CAPTCHA_PASS"},
    {9, "COUNTRY_BLACK_DENY"},
};

constexpr base::ErrorRep kIntOverflow{"proto: integer overflow"};
constexpr base::ErrorRep kInvalidLength{"proto: negative length found during unmarshaling"};
constexpr base::ErrorRep kUnexpectedEndOfGroup{"proto: unexpected end of group"};
constexpr base::ErrorRep kShortBuffer{"proto: buffer too small for message"};
}  // namespace

constinit const proto::EnumNameTable Response_Status_name{kStatusValues};
constinit const proto::EnumValueTable Response_Status_value{kStatusValues};
constinit const proto::EnumNameTable Response_Action_name{kActionValues};
constinit const proto::EnumValueTable Response_Action_value{kActionValues};

constinit const base::Error ErrIntOverflowMessage{kIntOverflow};
constinit const base::Error ErrInvalidLengthMessage{kInvalidLength};
constinit const base::Error ErrUnexpectedEndOfGroupMessage{kUnexpectedEndOfGroup};
constinit const base::Error ErrShortBufferMessage{kShortBuffer};

namespace {
std::string EnumString(const proto::EnumNameTable& names, int32_t v) {
  if (auto name = names.Find(v)) return std::string(*name);
  return std::to_string(v);
}
}  // namespace

std::string String(Response_Status v) {
  return EnumString(Response_Status_name, static_cast<int32_t>(v));
}
std::string String(Response_Action v) {
  return EnumString(Response_Action_name, static_cast<int32_t>(v));
}
std::unique_ptr<Response_Status> Enum(Response_Status v) {
  return std::make_unique<Response_Status>(v);
}
std::unique_ptr<Response_Action> Enum(Response_Action v) {
  return std::make_unique<Response_Action>(v);
}

// ---- Varints ------------------------------------------------------------------

namespace {
using wire::CopyText;
using wire::Fail;
using wire::IllegalWireTypeError;
using wire::kMaxInt64;
using wire::PutVarintBack;
using wire::ReadVarint;
using wire::Sov;
}  // namespace

int sovMessage(uint64_t x) { return static_cast<int>(Sov(x)); }

size_t encodeVarintMessage(std::span<uint8_t> buf, size_t offset, uint64_t v) {
  // A breached precondition writes nothing rather than outside the buffer.
  if (offset > buf.size() || Sov(v) > offset) {
    assert(false && "encodeVarintMessage: no room before offset");
    return offset;
  }
  return PutVarintBack(buf.data(), offset, v);
}

// ---- Sizes ----------------------------------------------------------------------
// Sums are taken in size_t: a message in memory cannot come near its range.

namespace {

[[gnu::always_inline]] inline size_t FieldSize(size_t len) { return 1 + len + Sov(len); }
[[gnu::always_inline]] inline size_t TextSize(const std::string& t) { return FieldSize(t.size()); }
[[gnu::always_inline]] inline size_t EnumSize(int32_t v) {
  return 1 + Sov(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

inline size_t SizeOf(const Header& m) { return TextSize(m.Name) + TextSize(m.Value); }
inline size_t SizeOf(const SplashRedirect& m) { return TextSize(m.Location) + TextSize(m.Cookie); }
inline size_t HeadersSize(const std::vector<Header>& list) {
  size_t n = 0;
  for (const Header& h : list) n += FieldSize(SizeOf(h));
  return n;
}
size_t SizeOf(const Request& m) {
  return TextSize(m.Ip) + TextSize(m.Ua) + TextSize(m.Url) + TextSize(m.Uid) +
         HeadersSize(m.Header) + TextSize(m.Captcha) + TextSize(m.Host) + TextSize(m.Locale);
}
size_t SizeOf(const Response& m) {
  size_t n = TextSize(m.Ip) + EnumSize(static_cast<int32_t>(m.Status)) +
             EnumSize(static_cast<int32_t>(m.Action)) + TextSize(m.Splashscreen) +
             TextSize(m.RealIp) + HeadersSize(m.Header) + TextSize(m.Captchapage);
  if (m.Splashredirect) n += FieldSize(SizeOf(*m.Splashredirect));
  return n;
}

}  // namespace

int64_t Header::Size() const { return static_cast<int64_t>(SizeOf(*this)); }
int64_t Request::Size() const { return static_cast<int64_t>(SizeOf(*this)); }
int64_t SplashRedirect::Size() const { return static_cast<int64_t>(SizeOf(*this)); }
int64_t Response::Size() const { return static_cast<int64_t>(SizeOf(*this)); }

int64_t Size(const Header* m) { return m ? m->Size() : 0; }
int64_t Size(const Request* m) { return m ? m->Size() : 0; }
int64_t Size(const SplashRedirect* m) { return m ? m->Size() : 0; }
int64_t Size(const Response* m) { return m ? m->Size() : 0; }

// ---- Writers ----------------------------------------------------------------------
// A BackWriter puts fields in front of its position p in buf[0, p) and moves p
// back over them. Each field's room is tested before its first store; a field
// that does not fit stores nothing and fails the whole write, so a buffer
// shorter than the encoding is never written outside, only its tail is.
// Everything is inlined into one function per message type, so that p stays in
// a register (a byte store may alias anything whose address is taken).

namespace {

class BackWriter {
 public:
  BackWriter(uint8_t* buf, size_t end) : buf_(buf), p_(end) {}

  size_t pos() const { return p_; }

  [[gnu::always_inline]] bool Text(uint8_t tag, const std::string& t) {
    const size_t n = t.size();
    if (n == 0) {  // most texts of a request: the tag and a zero length
      if (p_ < 2) return false;
      buf_[--p_] = 0;
      buf_[--p_] = tag;
      return true;
    }
    if (FieldSize(n) > p_) return false;
    p_ -= n;
    CopyText(buf_ + p_, t.data(), n);
    p_ = PutVarintBack(buf_, p_, n);
    buf_[--p_] = tag;
    return true;
  }

  [[gnu::always_inline]] bool Enum(uint8_t tag, int32_t v) {
    const auto u = static_cast<uint64_t>(static_cast<int64_t>(v));
    if (1 + Sov(u) > p_) return false;
    p_ = PutVarintBack(buf_, p_, u);
    buf_[--p_] = tag;
    return true;
  }

  // A nested message, written by its own fields; its length is what they took.
  template <class M>
  [[gnu::always_inline]] bool Nested(uint8_t tag, const M& m) {
    const size_t end = p_;
    if (!Put(m)) return false;
    const size_t c = end - p_;
    if (1 + Sov(c) > p_) return false;
    p_ = PutVarintBack(buf_, p_, c);
    buf_[--p_] = tag;
    return true;
  }

  [[gnu::always_inline]] bool Headers(uint8_t tag, const std::vector<Header>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (!Nested(tag, *it)) return false;
    }
    return true;
  }

  // Fields from the highest number to the lowest.
  [[gnu::always_inline]] bool Put(const Header& m) {
    return Text(0x12, m.Value) && Text(0x0A, m.Name);
  }
  [[gnu::always_inline]] bool Put(const SplashRedirect& m) {
    return Text(0x12, m.Cookie) && Text(0x0A, m.Location);
  }
  [[gnu::always_inline]] bool Put(const Request& m) {
    return Text(0x42, m.Locale) && Text(0x3A, m.Host) && Text(0x32, m.Captcha) &&
           Headers(0x2A, m.Header) && Text(0x22, m.Uid) && Text(0x1A, m.Url) && Text(0x12, m.Ua) &&
           Text(0x0A, m.Ip);
  }
  [[gnu::always_inline]] bool Put(const Response& m) {
    return Text(0x42, m.Captchapage) && Headers(0x3A, m.Header) && Text(0x32, m.RealIp) &&
           (!m.Splashredirect || Nested(0x2A, *m.Splashredirect)) && Text(0x22, m.Splashscreen) &&
           Enum(0x18, static_cast<int32_t>(m.Action)) &&
           Enum(0x10, static_cast<int32_t>(m.Status)) && Text(0x0A, m.Ip);
  }

 private:
  uint8_t* const buf_;
  size_t p_;
};

// Writes m so that it ends at buf[end]; gives the start, or nothing if it does not fit.
template <class M>
bool WriteBack(const M& m, uint8_t* buf, size_t end, size_t& start) {
  BackWriter w(buf, end);
  if (!w.Put(m)) return false;
  start = w.pos();
  return true;
}

template <class M>
MarshalResult MarshalImpl(const M& m) {
  const size_t size = SizeOf(m);
  MarshalResult r{std::vector<uint8_t>(size), {}};
  size_t start;
  if (!WriteBack(m, r.data.data(), size, start)) return {{}, ErrShortBufferMessage};
  assert(start == 0);
  return r;
}

template <class M>
CountResult MarshalToSizedBufferImpl(const M& m, std::span<uint8_t> buf) {
  size_t start;
  if (!WriteBack(m, buf.data(), buf.size(), start)) return {0, ErrShortBufferMessage};
  return {static_cast<int64_t>(buf.size() - start), {}};
}

template <class M>
CountResult MarshalToImpl(const M& m, std::span<uint8_t> storage) {
  const size_t size = SizeOf(m);
  if (storage.size() < size) return {0, ErrShortBufferMessage};
  return MarshalToSizedBufferImpl(m, storage.first(size));
}

}  // namespace

MarshalResult Header::Marshal() const { return MarshalImpl(*this); }
MarshalResult Request::Marshal() const { return MarshalImpl(*this); }
MarshalResult SplashRedirect::Marshal() const { return MarshalImpl(*this); }
MarshalResult Response::Marshal() const { return MarshalImpl(*this); }

CountResult Header::MarshalTo(std::span<uint8_t> storage) const {
  return MarshalToImpl(*this, storage);
}
CountResult Request::MarshalTo(std::span<uint8_t> storage) const {
  return MarshalToImpl(*this, storage);
}
CountResult SplashRedirect::MarshalTo(std::span<uint8_t> storage) const {
  return MarshalToImpl(*this, storage);
}
CountResult Response::MarshalTo(std::span<uint8_t> storage) const {
  return MarshalToImpl(*this, storage);
}

CountResult Header::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferImpl(*this, buf);
}
CountResult Request::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferImpl(*this, buf);
}
CountResult SplashRedirect::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferImpl(*this, buf);
}
CountResult Response::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return MarshalToSizedBufferImpl(*this, buf);
}

// ---- Readers ----------------------------------------------------------------------
// Each message type has one decoding loop (the primitives and the Reader are in
// wire.h), made in two modes:
//   kMerge  (Unmarshal) merges into what the message holds;
//   kReuse  (UnmarshalReuse) gives what Reset followed by Unmarshal gives, but
//           writes over the storage the message has: texts in place, header
//           entries by index, the redirect object at the input's first
//           redirect. When the loop ends, failed or not, it empties the texts
//           the input did not set and drops the header entries past the
//           input's last one, so the state after a failure is Reset's too.
// A loop's every exit passes that clearing; the reader is inlined into it,
// which keeps the position and the mask of fields seen in registers.

namespace {

using wire::Bit;
using wire::MessageType;
using wire::Reader;
using wire::RequiredField;

enum class Mode { kMerge, kReuse };

template <Mode mode>
Fail DecodeHeader(Header& m, const uint8_t* d, size_t n, base::Error& slot);
template <Mode mode>
Fail DecodeRedirect(SplashRedirect& m, const uint8_t* d, size_t n, base::Error& slot);

// A full list grows to twice its size, or at once to room for as many more
// entries of this one's encoded size as the input left can hold, when that is
// more: a run of alike entries then takes one allocation instead of one per
// doubling. That room is bounded by the input left, one byte of list per input
// byte, so that neither a run of tiny entries nor one entry followed by a long
// text makes the list reserve more than the input is long.
inline void MakeRoomForHeader(std::vector<Header>& list, size_t entry_wire_size,
                              size_t input_left) {
  if (list.size() < list.capacity()) return;
  size_t want = list.size() + 1 + input_left / entry_wire_size;
  const size_t bound = list.size() + 1 + input_left / sizeof(Header);
  want = std::max(std::min(want, bound), 2 * list.size());
  list.reserve(want);
}

// The `header` field of a Request or Response. An entry whose own decode fails
// stays in the list with what it got. kMerge appends; kReuse writes over entry
// `used` while the list has one, and appends after.
template <Mode mode>
struct HeaderList {
  std::vector<Header>& list;
  size_t used = 0;  // entries of this input

  [[gnu::always_inline]] Fail Decode(const wire::Embedded& v, base::Error& slot) {
    Fail f;
    if (mode == Mode::kReuse && used < list.size()) {
      f = DecodeHeader<Mode::kReuse>(list[used], v.data, v.size, slot);
    } else {
      MakeRoomForHeader(list, v.field_size, v.input_left);
      f = DecodeHeader<Mode::kMerge>(list.emplace_back(), v.data, v.size, slot);
    }
    ++used;
    return f;
  }

  // Drops the entries past the input's last one (kReuse only).
  [[gnu::always_inline]] void DropUnused() {
    if (used < list.size()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(used), list.end());
    }
  }
};

// The `splashredirect` field of a Response. A second redirect in one input
// merges into the first.
template <Mode mode>
struct RedirectField {
  std::unique_ptr<SplashRedirect>& held;
  // kReuse: the redirect held before, put back at the input's first redirect;
  // freed on return when the input has none.
  std::unique_ptr<SplashRedirect> spare;

  [[gnu::always_inline]] Fail Decode(const wire::Embedded& v, base::Error& slot) {
    if (held) return DecodeRedirect<Mode::kMerge>(*held, v.data, v.size, slot);
    if (mode == Mode::kReuse && spare) {
      held = std::move(spare);
      return DecodeRedirect<Mode::kReuse>(*held, v.data, v.size, slot);
    }
    held = std::make_unique<SplashRedirect>();
    return DecodeRedirect<Mode::kMerge>(*held, v.data, v.size, slot);
  }
};

// ---- Header ----

constexpr uint32_t kHeaderName = Bit(1);
constexpr uint32_t kHeaderValue = Bit(2);

constexpr std::string_view kHeaderMembers[] = {"Name", "Value"};
constexpr RequiredField kHeaderRequired[] = {{kHeaderName, "name"}};
constexpr MessageType kHeaderType{"Header", kHeaderMembers, kHeaderRequired};

template <Mode mode>
Fail DecodeHeader(Header& m, const uint8_t* d, size_t n, base::Error& slot) {
  Reader r(kHeaderType, d, n, slot);
  // One line per field, as the schema lists them.
  // clang-format off
  while (r.Next()) {
    switch (r.Field()) {
      case 1: r.Text(m.Name, kHeaderName); break;
      case 2: r.Text(m.Value, kHeaderValue); break;
      default: r.Other(); break;
    }
  }
  // clang-format on
  r.CheckRequired();
  if constexpr (mode == Mode::kReuse) {
    r.ClearUnset({{kHeaderName, &m.Name}, {kHeaderValue, &m.Value}});
  }
  return r.fail();
}

// ---- Request ----

constexpr uint32_t kRequestIp = Bit(1);
constexpr uint32_t kRequestUa = Bit(2);
constexpr uint32_t kRequestUrl = Bit(3);
constexpr uint32_t kRequestUid = Bit(4);
constexpr uint32_t kRequestCaptcha = Bit(6);
constexpr uint32_t kRequestHost = Bit(7);
constexpr uint32_t kRequestLocale = Bit(8);

constexpr std::string_view kRequestMembers[] = {"Ip",     "Ua",      "Url",  "Uid",
                                                "Header", "Captcha", "Host", "Locale"};
constexpr RequiredField kRequestRequired[] = {{kRequestIp, "ip"},           {kRequestUa, "ua"},
                                              {kRequestUrl, "url"},         {kRequestUid, "uid"},
                                              {kRequestCaptcha, "captcha"}, {kRequestHost, "host"}};
constexpr MessageType kRequestType{"Request", kRequestMembers, kRequestRequired};

template <Mode mode>
Fail DecodeRequest(Request& m, const uint8_t* d, size_t n, base::Error& slot) {
  Reader r(kRequestType, d, n, slot);
  HeaderList<mode> headers{m.Header};
  // One line per field, as the schema lists them.
  // clang-format off
  while (r.Next()) {
    switch (r.Field()) {
      case 1: r.Text(m.Ip, kRequestIp); break;
      case 2: r.Text(m.Ua, kRequestUa); break;
      case 3: r.Text(m.Url, kRequestUrl); break;
      case 4: r.Text(m.Uid, kRequestUid); break;
      case 5: r.Message(headers); break;
      case 6: r.Text(m.Captcha, kRequestCaptcha); break;
      case 7: r.Text(m.Host, kRequestHost); break;
      case 8: r.Text(m.Locale, kRequestLocale); break;
      default: r.Other(); break;
    }
  }
  // clang-format on
  r.CheckRequired();
  if constexpr (mode == Mode::kReuse) {
    r.ClearUnset({{kRequestIp, &m.Ip},
                  {kRequestUa, &m.Ua},
                  {kRequestUrl, &m.Url},
                  {kRequestUid, &m.Uid},
                  {kRequestCaptcha, &m.Captcha},
                  {kRequestHost, &m.Host},
                  {kRequestLocale, &m.Locale}});
    headers.DropUnused();
  }
  return r.fail();
}

// ---- SplashRedirect ----

constexpr uint32_t kRedirectLocation = Bit(1);
constexpr uint32_t kRedirectCookie = Bit(2);

constexpr std::string_view kRedirectMembers[] = {"Location", "Cookie"};
constexpr RequiredField kRedirectRequired[] = {{kRedirectLocation, "location"},
                                               {kRedirectCookie, "cookie"}};
constexpr MessageType kRedirectType{"SplashRedirect", kRedirectMembers, kRedirectRequired};

template <Mode mode>
Fail DecodeRedirect(SplashRedirect& m, const uint8_t* d, size_t n, base::Error& slot) {
  Reader r(kRedirectType, d, n, slot);
  // One line per field, as the schema lists them.
  // clang-format off
  while (r.Next()) {
    switch (r.Field()) {
      case 1: r.Text(m.Location, kRedirectLocation); break;
      case 2: r.Text(m.Cookie, kRedirectCookie); break;
      default: r.Other(); break;
    }
  }
  // clang-format on
  r.CheckRequired();
  if constexpr (mode == Mode::kReuse) {
    r.ClearUnset({{kRedirectLocation, &m.Location}, {kRedirectCookie, &m.Cookie}});
  }
  return r.fail();
}

// ---- Response ----

constexpr uint32_t kResponseIp = Bit(1);
constexpr uint32_t kResponseStatus = Bit(2);
constexpr uint32_t kResponseAction = Bit(3);
constexpr uint32_t kResponseSplashscreen = Bit(4);
constexpr uint32_t kResponseRealIp = Bit(6);
constexpr uint32_t kResponseCaptchapage = Bit(8);

constexpr std::string_view kResponseMembers[] = {
    "Ip", "Status", "Action", "Splashscreen", "Splashredirect", "RealIp", "Header", "Captchapage"};
constexpr RequiredField kResponseRequired[] = {{kResponseIp, "ip"}, {kResponseStatus, "status"}};
constexpr MessageType kResponseType{"Response", kResponseMembers, kResponseRequired};

template <Mode mode>
Fail DecodeResponse(Response& m, const uint8_t* d, size_t n, base::Error& slot) {
  Reader r(kResponseType, d, n, slot);
  HeaderList<mode> headers{m.Header};
  RedirectField<mode> redirect{m.Splashredirect, nullptr};
  if constexpr (mode == Mode::kReuse) {
    m.Status = Response_Status::OK;
    m.Action = Response_Action::PASS;
    redirect.spare = std::move(m.Splashredirect);
  }
  // One line per field, as the schema lists them.
  // clang-format off
  while (r.Next()) {
    switch (r.Field()) {
      case 1: r.Text(m.Ip, kResponseIp); break;
      case 2: r.Enum(m.Status, kResponseStatus); break;
      case 3: r.Enum(m.Action, kResponseAction); break;
      case 4: r.Text(m.Splashscreen, kResponseSplashscreen); break;
      case 5: r.Message(redirect); break;
      case 6: r.Text(m.RealIp, kResponseRealIp); break;
      case 7: r.Message(headers); break;
      case 8: r.Text(m.Captchapage, kResponseCaptchapage); break;
      default: r.Other(); break;
    }
  }
  // clang-format on
  r.CheckRequired();
  if constexpr (mode == Mode::kReuse) {
    r.ClearUnset({{kResponseIp, &m.Ip},
                  {kResponseSplashscreen, &m.Splashscreen},
                  {kResponseRealIp, &m.RealIp},
                  {kResponseCaptchapage, &m.Captchapage}});
    headers.DropUnused();
  }
  return r.fail();
}

}  // namespace

CountResult skipMessage(std::span<const uint8_t> data) {
  const uint8_t* d = data.data();
  const size_t n = data.size();
  size_t i = 0;
  uint64_t depth = 0;  // each open group took a byte, so this cannot overflow
  while (i < n) {
    uint64_t tag;
    if (Fail f = ReadVarint(d, n, i, tag)) return {0, *f};
    switch (tag & 7) {
      case 0:
        for (unsigned shift = 0;; shift += 7) {
          if (shift >= 64) return {0, ErrIntOverflowMessage};
          if (i >= n) return {0, base::ErrUnexpectedEof};
          if (d[i++] < 0x80) break;
        }
        break;
      case 1:
        if (i > kMaxInt64 - 8) return {0, ErrInvalidLengthMessage};
        i += 8;
        break;
      case 2: {
        uint64_t len;
        if (Fail f = ReadVarint(d, n, i, len)) return {0, *f};
        if (len > kMaxInt64 || len > kMaxInt64 - i) return {0, ErrInvalidLengthMessage};
        i += static_cast<size_t>(len);
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return {0, ErrUnexpectedEndOfGroupMessage};
        --depth;
        break;
      case 5:
        if (i > kMaxInt64 - 4) return {0, ErrInvalidLengthMessage};
        i += 4;
        break;
      default:
        return {0, IllegalWireTypeError(tag & 7)};
    }
    if (depth == 0) return {static_cast<int64_t>(i), {}};
  }
  return {0, base::ErrUnexpectedEof};
}

namespace {

template <class M, Fail (*decode)(M&, const uint8_t*, size_t, base::Error&)>
base::Error Decode(M& m, std::span<const uint8_t> data) {
  base::Error slot;
  if (Fail f = decode(m, data.data(), data.size(), slot)) return *f;
  return {};
}

}  // namespace

base::Error Header::Unmarshal(std::span<const uint8_t> data) {
  return Decode<Header, DecodeHeader<Mode::kMerge>>(*this, data);
}
base::Error Request::Unmarshal(std::span<const uint8_t> data) {
  return Decode<Request, DecodeRequest<Mode::kMerge>>(*this, data);
}
base::Error SplashRedirect::Unmarshal(std::span<const uint8_t> data) {
  return Decode<SplashRedirect, DecodeRedirect<Mode::kMerge>>(*this, data);
}
base::Error Response::Unmarshal(std::span<const uint8_t> data) {
  return Decode<Response, DecodeResponse<Mode::kMerge>>(*this, data);
}

base::Error Header::UnmarshalReuse(std::span<const uint8_t> data) {
  return Decode<Header, DecodeHeader<Mode::kReuse>>(*this, data);
}
base::Error Request::UnmarshalReuse(std::span<const uint8_t> data) {
  return Decode<Request, DecodeRequest<Mode::kReuse>>(*this, data);
}
base::Error SplashRedirect::UnmarshalReuse(std::span<const uint8_t> data) {
  return Decode<SplashRedirect, DecodeRedirect<Mode::kReuse>>(*this, data);
}
base::Error Response::UnmarshalReuse(std::span<const uint8_t> data) {
  return Decode<Response, DecodeResponse<Mode::kReuse>>(*this, data);
}

// ---- Reset, copies, equality ----------------------------------------------------
// Reset clears in place, so a message reused for decoding keeps its text capacity.

void Header::Reset() {
  Name.clear();
  Value.clear();
}

void Request::Reset() {
  Ip.clear();
  Ua.clear();
  Url.clear();
  Uid.clear();
  Header.clear();
  Captcha.clear();
  Host.clear();
  Locale.clear();
}

void SplashRedirect::Reset() {
  Location.clear();
  Cookie.clear();
}

void Response::Reset() {
  Ip.clear();
  Status = Response_Status::OK;
  Action = Response_Action::PASS;
  Splashscreen.clear();
  Splashredirect.reset();
  RealIp.clear();
  Header.clear();
  Captchapage.clear();
}

Response::Response(const Response& other)
    : Ip(other.Ip),
      Status(other.Status),
      Action(other.Action),
      Splashscreen(other.Splashscreen),
      Splashredirect(other.Splashredirect ? std::make_unique<SplashRedirect>(*other.Splashredirect)
                                          : nullptr),
      RealIp(other.RealIp),
      Header(other.Header),
      Captchapage(other.Captchapage) {}

Response& Response::operator=(const Response& other) {
  if (this != &other) *this = Response(other);
  return *this;
}

bool operator==(const Response& a, const Response& b) {
  const bool redirects_equal = a.Splashredirect
                                   ? (b.Splashredirect && *a.Splashredirect == *b.Splashredirect)
                                   : !b.Splashredirect;
  return redirects_equal && a.Ip == b.Ip && a.Status == b.Status && a.Action == b.Action &&
         a.Splashscreen == b.Splashscreen && a.RealIp == b.RealIp && a.Header == b.Header &&
         a.Captchapage == b.Captchapage;
}

// ---- Null-safe reads ----------------------------------------------------------------

std::string_view GetName(const Header* m) { return m ? std::string_view(m->Name) : ""; }
std::string_view GetValue(const Header* m) { return m ? std::string_view(m->Value) : ""; }

std::string_view GetIp(const Request* m) { return m ? std::string_view(m->Ip) : ""; }
std::string_view GetUa(const Request* m) { return m ? std::string_view(m->Ua) : ""; }
std::string_view GetUrl(const Request* m) { return m ? std::string_view(m->Url) : ""; }
std::string_view GetUid(const Request* m) { return m ? std::string_view(m->Uid) : ""; }
std::span<const Header> GetHeader(const Request* m) {
  return m ? std::span<const Header>(m->Header) : std::span<const Header>();
}
std::string_view GetCaptcha(const Request* m) { return m ? std::string_view(m->Captcha) : ""; }
std::string_view GetHost(const Request* m) { return m ? std::string_view(m->Host) : ""; }
std::string_view GetLocale(const Request* m) { return m ? std::string_view(m->Locale) : ""; }

std::string_view GetLocation(const SplashRedirect* m) {
  return m ? std::string_view(m->Location) : "";
}
std::string_view GetCookie(const SplashRedirect* m) { return m ? std::string_view(m->Cookie) : ""; }

std::string_view GetIp(const Response* m) { return m ? std::string_view(m->Ip) : ""; }
Response_Status GetStatus(const Response* m) { return m ? m->Status : Response_Status::OK; }
Response_Action GetAction(const Response* m) { return m ? m->Action : Response_Action::PASS; }
std::string_view GetSplashscreen(const Response* m) {
  return m ? std::string_view(m->Splashscreen) : "";
}
const SplashRedirect* GetSplashredirect(const Response* m) {
  return m ? m->Splashredirect.get() : nullptr;
}
std::string_view GetRealIp(const Response* m) { return m ? std::string_view(m->RealIp) : ""; }
std::span<const Header> GetHeader(const Response* m) {
  return m ? std::span<const Header>(m->Header) : std::span<const Header>();
}
std::string_view GetCaptchapage(const Response* m) {
  return m ? std::string_view(m->Captchapage) : "";
}

// ---- Start-up registration ----

// The only dynamic initialiser of the package. It runs after the constant
// objects above (name tables, error values) and the runtime's registries, which
// are all constant-initialised, and it lives in this file because every user of
// the package links it. It stores pointers only: no allocation, no I/O.

namespace {

void RegisterEnumsAndTypes() {
  proto::EnumRegistry& enums = proto::Enums();
  enums.Register("msg.Response_Status", Response_Status_value, Response_Status_name);
  enums.Register("msg.Response_Action", Response_Action_value, Response_Action_name);
  proto::TypeRegistry& types = proto::Types();
  types.Register(&xxx_messageInfo_Header, "msg.Header");
  types.Register(&xxx_messageInfo_Request, "msg.Request");
  types.Register(&xxx_messageInfo_SplashRedirect, "msg.SplashRedirect");
  types.Register(&xxx_messageInfo_Response, "msg.Response");
}

void RegisterFile() { proto::Files().Register("message.proto", fileDescriptor_33c57e4bae7b9afd); }

struct Registration {
  Registration() {
    RegisterEnumsAndTypes();
    RegisterFile();  // a step of its own, after every type is known
  }
};

const Registration registration;

}  // namespace

}  // namespace msg
