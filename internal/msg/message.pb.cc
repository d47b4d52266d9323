#include "internal/msg/message.pb.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "internal/msg/message_internal.h"
#include "internal/proto/message_info.h"
#include "internal/proto/registry.h"
#include "internal/proto/required.h"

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

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

[[gnu::always_inline]] constexpr size_t Sov(uint64_t x) {
  if (x < 0x80) return 1;  // nearly every length and enumeration value
  return (static_cast<size_t>(std::bit_width(x | 1)) + 6) / 7;
}

// Writes the varint of v so that it ends just before p; returns its start. The
// caller has made sure that Sov(v) <= p.
[[gnu::always_inline]] inline size_t PutVarintBack(uint8_t* buf, size_t p, uint64_t v) {
  if (v < 0x80) {
    buf[p - 1] = static_cast<uint8_t>(v);
    return p - 1;
  }
  const size_t start = p - Sov(v);
  size_t i = start;
  while (v >= 0x80) {
    buf[i++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  buf[i] = static_cast<uint8_t>(v);
  return start;
}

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

// Texts of these messages are mostly short: up to 32 bytes they are copied
// with two overlapping fixed-size moves instead of a library call. Every branch
// loads before it stores, so the ranges may overlap.
[[gnu::always_inline]] inline void CopyText(void* to, const void* from, size_t n) {
  auto* dst = static_cast<uint8_t*>(to);
  const auto* src = static_cast<const uint8_t*>(from);
  if (n >= 8) {
    if (n > 32) {
      std::memmove(dst, src, n);
    } else if (n > 16) {
      uint8_t a[16], b[16];
      std::memcpy(a, src, 16);
      std::memcpy(b, src + n - 16, 16);
      std::memcpy(dst, a, 16);
      std::memcpy(dst + n - 16, b, 16);
    } else {
      uint64_t a, b;
      std::memcpy(&a, src, 8);
      std::memcpy(&b, src + n - 8, 8);
      std::memcpy(dst, &a, 8);
      std::memcpy(dst + n - 8, &b, 8);
    }
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n != 0) {
    const uint8_t a = src[0], b = src[n / 2], c = src[n - 1];
    dst[0] = a;
    dst[n / 2] = b;
    dst[n - 1] = c;
  }
}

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
// Positions are size_t indexes that never pass the input's size n; every length
// is tested against the bytes left before any pointer is formed from it. Inner
// readers answer with one of the fixed errors, or null for success, so the hot
// path builds no error object.
//
// Each message type has one decoding loop, made in two modes:
//   kMerge  (Unmarshal) merges into what the message holds;
//   kReuse  (UnmarshalReuse) gives what Reset followed by Unmarshal gives, but
//           writes over the storage the message has: texts in place, header
//           entries by index, the redirect object at the input's first
//           redirect. When the loop ends, failed or not, it empties the texts
//           the input did not set and drops the header entries past the
//           input's last one, so the state after a failure is Reset's too.

namespace {

using Fail = const base::Error*;

enum class Mode { kMerge, kReuse };

// The bit of field number f (1 to 8) in a `seen` mask.
constexpr uint32_t Bit(int f) { return 1u << (f - 1); }

// At most ten bytes; bits past bit 63 are dropped (the tenth byte adds its lowest bit).
Fail ReadVarintSlow(const uint8_t* d, size_t n, size_t& pos, uint64_t& v) {
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return &ErrIntOverflowMessage;
    if (pos >= n) return &base::ErrUnexpectedEof;
    const uint8_t b = d[pos++];
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  v = x;
  return nullptr;
}

inline Fail ReadVarint(const uint8_t* d, size_t n, size_t& pos, uint64_t& v) {
  if (pos < n && d[pos] < 0x80) {
    v = d[pos++];
    return nullptr;
  }
  return ReadVarintSlow(d, n, pos, v);
}

// An enumeration keeps the low 32 bits: the fifth byte adds its low four bits,
// later bytes nothing. `out` receives the bits gathered also when the varint fails.
inline Fail ReadEnum(const uint8_t* d, size_t n, size_t& pos, uint32_t& out) {
  if (pos < n && d[pos] < 0x80) {
    out = d[pos++];
    return nullptr;
  }
  uint32_t x = 0;
  Fail fail = nullptr;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) {
      fail = &ErrIntOverflowMessage;
      break;
    }
    if (pos >= n) {
      fail = &base::ErrUnexpectedEof;
      break;
    }
    const uint8_t b = d[pos++];
    if (shift < 32) x |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = x;
  return fail;
}

Fail ReadLengthSlow(const uint8_t* d, size_t n, size_t& pos, size_t& end) {
  uint64_t len;
  if (Fail f = ReadVarintSlow(d, n, pos, len)) return f;
  if (len > kMaxInt64) return &ErrInvalidLengthMessage;        // negative as int64
  if (len > kMaxInt64 - pos) return &ErrInvalidLengthMessage;  // end past the int64 range
  if (len > n - pos) return &base::ErrUnexpectedEof;
  end = pos + static_cast<size_t>(len);
  return nullptr;
}

// Reads a length prefix and tests it; on success the value is [pos, end). A
// one-byte length is below 128 and so cannot reach the int64 limits of the
// general path: no input in memory comes near 2^63 bytes.
inline Fail ReadLength(const uint8_t* d, size_t n, size_t& pos, size_t& end) {
  if (pos < n && d[pos] < 0x80) {
    const size_t len = d[pos];
    if (len > n - pos - 1) return &base::ErrUnexpectedEof;
    pos += 1;
    end = pos + len;
    return nullptr;
  }
  return ReadLengthSlow(d, n, pos, end);
}

// Makes `out` hold p[0, len). A text no longer than the one held is written
// over it in place, with no allocation and, when short, no library call; a
// longer one is assigned, which allocates only past the capacity held.
inline void SetText(std::string& out, const uint8_t* p, size_t len) {
  if (len <= out.size()) {
    CopyText(out.data(), p, len);
    out.erase(len);
  } else {
    out.assign(reinterpret_cast<const char*>(p), len);
  }
}

inline Fail ReadText(const uint8_t* d, size_t n, size_t& pos, std::string& out) {
  size_t end;
  if (Fail f = ReadLength(d, n, pos, end)) return f;
  SetText(out, d + pos, end - pos);
  pos = end;
  return nullptr;
}

[[gnu::cold]] base::Error EndGroupError(std::string_view message) {
  std::string text = "proto: ";
  text += message;
  text += ": wiretype end group for non-group";
  return base::Error::New(std::move(text));
}

[[gnu::cold]] base::Error IllegalTagError(std::string_view message, int32_t field, uint32_t wire) {
  std::string text = "proto: ";
  text += message;
  text += ": illegal tag ";
  text += std::to_string(field);
  text += " (wire type ";
  text += std::to_string(wire);
  text += ')';
  return base::Error::New(std::move(text));
}

[[gnu::cold]] base::Error WrongWireTypeError(uint32_t wire, std::string_view member) {
  std::string text = "proto: wrong wireType = ";
  text += std::to_string(wire);
  text += " for field ";
  text += member;
  return base::Error::New(std::move(text));
}

[[gnu::cold]] base::Error IllegalWireTypeError(uint64_t wire) {
  return base::Error::New("proto: illegal wireType " + std::to_string(wire));
}

// The tag at pos as one key, field << 3 | wire, with the field number cut to 32
// bits. A one-byte tag is its own key, so the loops switch on the key and meet
// every field with its own wire type in one jump.
Fail ReadTagSlow(const uint8_t* d, size_t n, size_t& pos, uint64_t& key) {
  uint64_t v;
  if (Fail f = ReadVarintSlow(d, n, pos, v)) return f;
  key = (static_cast<uint64_t>(static_cast<uint32_t>(v >> 3)) << 3) | (v & 7);
  return nullptr;
}

// The caller has made sure that pos < n.
inline Fail ReadTag(const uint8_t* d, size_t n, size_t& pos, uint64_t& key) {
  if (d[pos] < 0x80) {
    key = d[pos++];
    return nullptr;
  }
  return ReadTagSlow(d, n, pos, key);
}

// Stores an error that is made on the spot in the caller's slot and points at it.
// The readers hand errors on as pointers, so the path without an error never
// builds, copies or destroys an error object.
[[gnu::cold]] Fail Keep(base::Error& slot, base::Error err) {
  slot = std::move(err);
  return &slot;
}

// Steps over the unknown field whose tag starts at `start`; sets pos past it.
Fail SkipUnknown(const uint8_t* d, size_t n, size_t start, size_t& pos, base::Error& slot) {
  CountResult r = skipMessage(std::span<const uint8_t>(d + start, n - start));
  if (r.err) return Keep(slot, std::move(r.err));
  const auto count = static_cast<uint64_t>(r.n);  // skipMessage never gives a negative count
  if (count > kMaxInt64 - start) return &ErrInvalidLengthMessage;
  if (count > n - start) return &base::ErrUnexpectedEof;
  pos = start + static_cast<size_t>(count);
  return nullptr;
}

// What each type's loop needs to know of it besides its fields: its name, the
// members of fields 1, 2, ... in order, and the wire names of its required
// fields by field number (empty for optional and repeated ones).
struct MessageNames {
  std::string_view message;
  std::span<const std::string_view> members;
  std::span<const std::string_view> required;
  uint32_t required_mask;  // the bits of the required fields
};

constexpr uint32_t RequiredMask(std::span<const std::string_view> required) {
  uint32_t mask = 0;
  for (size_t i = 0; i < required.size(); ++i) {
    if (!required[i].empty()) mask |= 1u << i;
  }
  return mask;
}

constexpr std::string_view kHeaderMembers[] = {"Name", "Value"};
constexpr std::string_view kHeaderRequired[] = {"name"};
constexpr std::string_view kRedirectMembers[] = {"Location", "Cookie"};
constexpr std::string_view kRedirectRequired[] = {"location", "cookie"};
constexpr std::string_view kRequestMembers[] = {"Ip",     "Ua",      "Url",  "Uid",
                                                "Header", "Captcha", "Host", "Locale"};
constexpr std::string_view kRequestRequired[] = {"ip", "ua", "url", "uid", "", "captcha", "host"};
constexpr std::string_view kResponseMembers[] = {
    "Ip", "Status", "Action", "Splashscreen", "Splashredirect", "RealIp", "Header", "Captchapage"};
constexpr std::string_view kResponseRequired[] = {"ip", "status"};

constexpr MessageNames kHeaderNames{"Header", kHeaderMembers, kHeaderRequired,
                                    RequiredMask(kHeaderRequired)};
constexpr MessageNames kRedirectNames{"SplashRedirect", kRedirectMembers, kRedirectRequired,
                                      RequiredMask(kRedirectRequired)};
constexpr MessageNames kRequestNames{"Request", kRequestMembers, kRequestRequired,
                                     RequiredMask(kRequestRequired)};
constexpr MessageNames kResponseNames{"Response", kResponseMembers, kResponseRequired,
                                      RequiredMask(kResponseRequired)};

// Any tag the loop has no case for: an end group, a known field with another
// wire type than its own (the loops take every field with its own), a field
// number of 0 or below, or an unknown field to step over. The tests come in the
// order that decides which error an input gets.
[[gnu::noinline]] Fail OtherField(const MessageNames& names, uint64_t key, const uint8_t* d,
                                  size_t n, size_t start, size_t& pos, base::Error& slot) {
  const auto wire = static_cast<uint32_t>(key & 7);
  const auto field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
  if (wire == 4) return Keep(slot, EndGroupError(names.message));
  if (field <= 0) return Keep(slot, IllegalTagError(names.message, field, wire));
  if (static_cast<size_t>(field) <= names.members.size()) {
    return Keep(slot, WrongWireTypeError(wire, names.members[static_cast<size_t>(field) - 1]));
  }
  return SkipUnknown(d, n, start, pos, slot);
}

// After the whole input: the first required field, in field order, not seen.
[[gnu::cold]] Fail MissingRequired(const MessageNames& names, uint32_t seen, base::Error& slot) {
  const uint32_t mask = names.required_mask;
  for (size_t i = 0; i < names.required.size(); ++i) {
    if ((mask >> i & 1) && !(seen >> i & 1)) {
      return Keep(slot, proto::NewRequiredNotSetError(names.required[i]));
    }
  }
  return nullptr;
}

inline Fail CheckRequired(const MessageNames& names, uint32_t seen, base::Error& slot) {
  if ((seen & names.required_mask) == names.required_mask) return nullptr;
  return MissingRequired(names, seen, slot);
}

// Empties each text whose field the input did not set (kReuse only).
inline void ClearUnseen(uint32_t seen, std::initializer_list<std::pair<int, std::string*>> texts) {
  for (const auto& [field, text] : texts) {
    if (!(seen & Bit(field))) text->clear();
  }
}

// ---- One loop per type ----
// `seen` collects the bits of the fields read whole, so the required test and
// kReuse's clearing both know what the input set. Each loop is a lambda so that
// its every exit passes the clearing; it is inlined, which keeps `seen` and the
// position in registers.

// The body of DecodeHeader and DecodeRedirect, which have the same shape: two texts.
template <Mode mode>
[[gnu::always_inline]] inline Fail DecodeTwoTexts(const MessageNames& names, std::string& first,
                                                  std::string& second, const uint8_t* d, size_t n,
                                                  base::Error& slot) {
  uint32_t seen = 0;
  auto loop = [&]() __attribute__((always_inline))->Fail {
    size_t pos = 0;
    while (pos < n) {
      const size_t start = pos;
      uint64_t key;
      if (Fail f = ReadTag(d, n, pos, key)) return f;
      switch (key) {
        case 0x0A:
          if (Fail f = ReadText(d, n, pos, first)) return f;
          seen |= Bit(1);
          break;
        case 0x12:
          if (Fail f = ReadText(d, n, pos, second)) return f;
          seen |= Bit(2);
          break;
        default:
          if (Fail f = OtherField(names, key, d, n, start, pos, slot)) return f;
          break;
      }
    }
    return CheckRequired(names, seen, slot);
  };
  const Fail f = loop();
  if constexpr (mode == Mode::kReuse) ClearUnseen(seen, {{1, &first}, {2, &second}});
  return f;
}

template <Mode mode>
Fail DecodeHeader(Header& m, const uint8_t* d, size_t n, base::Error& slot) {
  return DecodeTwoTexts<mode>(kHeaderNames, m.Name, m.Value, d, n, slot);
}

template <Mode mode>
Fail DecodeRedirect(SplashRedirect& m, const uint8_t* d, size_t n, base::Error& slot) {
  return DecodeTwoTexts<mode>(kRedirectNames, m.Location, m.Cookie, d, n, slot);
}

// A full list grows to twice its size, or at once to room for as many more
// entries of this one's encoded size as the input left can hold, when that is
// more: a run of alike entries then takes one allocation instead of one per
// doubling. That room is bounded by the input left (kRoomPerInputByte bytes of
// list per input byte), so neither a run of tiny entries nor one entry followed
// by a long text makes the list reserve more than the input is long.
constexpr size_t kRoomPerInputByte = 1;

inline void MakeRoomForHeader(std::vector<Header>& list, size_t entry_wire_size,
                              size_t input_left) {
  if (list.size() < list.capacity()) return;
  size_t want = list.size() + 1 + input_left / entry_wire_size;
  const size_t bound = list.size() + 1 + input_left * kRoomPerInputByte / sizeof(Header);
  want = std::max(std::min(want, bound), 2 * list.size());
  list.reserve(want);
}

// One `header` value: the length is tested before the entry is taken; an entry
// whose own decode fails stays in the list with what it got. kMerge appends;
// kReuse writes over entry `used` while the list has one, and appends after.
template <Mode mode>
inline Fail ReadHeaderEntry(const uint8_t* d, size_t n, size_t start, size_t& pos,
                            std::vector<Header>& list, size_t& used, base::Error& slot) {
  size_t end;
  if (Fail f = ReadLength(d, n, pos, end)) return f;
  Fail f;
  if (mode == Mode::kReuse && used < list.size()) {
    f = DecodeHeader<Mode::kReuse>(list[used], d + pos, end - pos, slot);
  } else {
    MakeRoomForHeader(list, end - start, n - end);
    f = DecodeHeader<Mode::kMerge>(list.emplace_back(), d + pos, end - pos, slot);
  }
  ++used;
  if (f) return f;
  pos = end;
  return nullptr;
}

// Drops the entries past the first `used` (kReuse only).
inline void DropHeadersPast(std::vector<Header>& list, size_t used) {
  if (used < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(used), list.end());
}

template <Mode mode>
Fail DecodeRequest(Request& m, const uint8_t* d, size_t n, base::Error& slot) {
  uint32_t seen = 0;
  size_t used = 0;  // header entries of this input
  auto loop = [&]() __attribute__((always_inline))->Fail {
    size_t pos = 0;
    while (pos < n) {
      const size_t start = pos;
      uint64_t key;
      if (Fail f = ReadTag(d, n, pos, key)) return f;
      switch (key) {
        case 0x0A:
          if (Fail f = ReadText(d, n, pos, m.Ip)) return f;
          seen |= Bit(1);
          break;
        case 0x12:
          if (Fail f = ReadText(d, n, pos, m.Ua)) return f;
          seen |= Bit(2);
          break;
        case 0x1A:
          if (Fail f = ReadText(d, n, pos, m.Url)) return f;
          seen |= Bit(3);
          break;
        case 0x22:
          if (Fail f = ReadText(d, n, pos, m.Uid)) return f;
          seen |= Bit(4);
          break;
        case 0x2A:
          if (Fail f = ReadHeaderEntry<mode>(d, n, start, pos, m.Header, used, slot)) return f;
          break;
        case 0x32:
          if (Fail f = ReadText(d, n, pos, m.Captcha)) return f;
          seen |= Bit(6);
          break;
        case 0x3A:
          if (Fail f = ReadText(d, n, pos, m.Host)) return f;
          seen |= Bit(7);
          break;
        case 0x42:
          if (Fail f = ReadText(d, n, pos, m.Locale)) return f;
          seen |= Bit(8);
          break;
        default:
          if (Fail f = OtherField(kRequestNames, key, d, n, start, pos, slot)) return f;
          break;
      }
    }
    return CheckRequired(kRequestNames, seen, slot);
  };
  const Fail f = loop();
  if constexpr (mode == Mode::kReuse) {
    ClearUnseen(seen, {{1, &m.Ip},
                       {2, &m.Ua},
                       {3, &m.Url},
                       {4, &m.Uid},
                       {6, &m.Captcha},
                       {7, &m.Host},
                       {8, &m.Locale}});
    DropHeadersPast(m.Header, used);
  }
  return f;
}

template <Mode mode>
Fail DecodeResponse(Response& m, const uint8_t* d, size_t n, base::Error& slot) {
  uint32_t seen = 0;
  size_t used = 0;  // header entries of this input
  // kReuse: the redirect held before, put back at the input's first redirect;
  // freed on return when the input has none.
  std::unique_ptr<SplashRedirect> spare;
  if constexpr (mode == Mode::kReuse) {
    m.Status = Response_Status::OK;
    m.Action = Response_Action::PASS;
    spare = std::move(m.Splashredirect);
  }
  auto loop = [&]() __attribute__((always_inline))->Fail {
    size_t pos = 0;
    while (pos < n) {
      const size_t start = pos;
      uint64_t key;
      if (Fail f = ReadTag(d, n, pos, key)) return f;
      switch (key) {
        case 0x0A:
          if (Fail f = ReadText(d, n, pos, m.Ip)) return f;
          seen |= Bit(1);
          break;
        case 0x10: {
          uint32_t v;
          const Fail f = ReadEnum(d, n, pos, v);
          m.Status = static_cast<Response_Status>(static_cast<int32_t>(v));
          if (f) return f;
          seen |= Bit(2);
          break;
        }
        case 0x18: {
          uint32_t v;
          const Fail f = ReadEnum(d, n, pos, v);
          m.Action = static_cast<Response_Action>(static_cast<int32_t>(v));
          if (f) return f;
          break;
        }
        case 0x22:
          if (Fail f = ReadText(d, n, pos, m.Splashscreen)) return f;
          seen |= Bit(4);
          break;
        case 0x2A: {
          size_t end;
          if (Fail f = ReadLength(d, n, pos, end)) return f;
          // A second redirect in one input merges into the first.
          Fail f;
          if (m.Splashredirect) {
            f = DecodeRedirect<Mode::kMerge>(*m.Splashredirect, d + pos, end - pos, slot);
          } else if (mode == Mode::kReuse && spare) {
            m.Splashredirect = std::move(spare);
            f = DecodeRedirect<Mode::kReuse>(*m.Splashredirect, d + pos, end - pos, slot);
          } else {
            m.Splashredirect = std::make_unique<SplashRedirect>();
            f = DecodeRedirect<Mode::kMerge>(*m.Splashredirect, d + pos, end - pos, slot);
          }
          if (f) return f;
          pos = end;
          break;
        }
        case 0x32:
          if (Fail f = ReadText(d, n, pos, m.RealIp)) return f;
          seen |= Bit(6);
          break;
        case 0x3A:
          if (Fail f = ReadHeaderEntry<mode>(d, n, start, pos, m.Header, used, slot)) return f;
          break;
        case 0x42:
          if (Fail f = ReadText(d, n, pos, m.Captchapage)) return f;
          seen |= Bit(8);
          break;
        default:
          if (Fail f = OtherField(kResponseNames, key, d, n, start, pos, slot)) return f;
          break;
      }
    }
    return CheckRequired(kResponseNames, seen, slot);
  };
  const Fail f = loop();
  if constexpr (mode == Mode::kReuse) {
    ClearUnseen(seen, {{1, &m.Ip}, {4, &m.Splashscreen}, {6, &m.RealIp}, {8, &m.Captchapage}});
    DropHeadersPast(m.Header, used);
  }
  return f;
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
