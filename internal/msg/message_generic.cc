// The generic hooks of the four message types and the two enumerations: how the
// Protocol Buffers runtime sees them (descriptor, text form, merge, clean-up,
// deterministic encoding) and how the enumerations read JSON.
#include <cassert>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/msg/message_internal.h"
#include "internal/proto/generic.h"
#include "internal/proto/json.h"
#include "internal/proto/message_info.h"

namespace msg {

namespace {

// Type-erased encoder whose address each MessageLayout below keeps beside its field table. `m`
// must point to an M: the static_cast checks nothing, so a layout that paired one type's table
// with another type's instantiation would compile and then read the wrong object.
template <typename M>
base::Error AppendEncoding(const void* m, std::vector<uint8_t>& out) {
  MarshalResult r = static_cast<const M*>(m)->Marshal();
  // Returning before the insert leaves `out` exactly as it was when the encoding fails.
  if (r.err) return r.err;
  out.insert(out.end(), r.data.begin(), r.data.end());
  return {};
}

// Each row ties a member to its schema name and field number at compile time. The number is part
// of the wire format and cannot be changed freely: a text field with number 1 has the tag 1 * 8 +
// 2 = 10, the byte 0a that starts a header's name.
constexpr proto::FieldInfo kHeaderFields[] = {
    proto::TextField<Header, &Header::Name>("name", 1),
    proto::TextField<Header, &Header::Value>("value", 2),
};

// The header row refers to xxx_messageInfo_Header, which is defined only further down. That works
// in a constant because the row needs the record's identity, not its contents.
constexpr proto::FieldInfo kRequestFields[] = {
    proto::TextField<Request, &Request::Ip>("ip", 1),
    proto::TextField<Request, &Request::Ua>("ua", 2),
    proto::TextField<Request, &Request::Url>("url", 3),
    proto::TextField<Request, &Request::Uid>("uid", 4),
    proto::RepeatedMessageField<Request, &Request::Header>("header", 5, xxx_messageInfo_Header),
    proto::TextField<Request, &Request::Captcha>("captcha", 6),
    proto::TextField<Request, &Request::Host>("host", 7),
    proto::TextField<Request, &Request::Locale>("locale", 8),
};

constexpr proto::FieldInfo kSplashRedirectFields[] = {
    proto::TextField<SplashRedirect, &SplashRedirect::Location>("location", 1),
    proto::TextField<SplashRedirect, &SplashRedirect::Cookie>("cookie", 2),
};

// The header list is number 7 here but 5 in Request, so its tag is 7 * 8 + 2 = 58 (3a) here and 42
// (2a) there. In a Response, 2a starts the redirect instead, so rows cannot be copied between the
// two tables unchanged.
constexpr proto::FieldInfo kResponseFields[] = {
    proto::TextField<Response, &Response::Ip>("ip", 1),
    proto::EnumField<Response, &Response::Status>("status", 2, "msg.Response_Status"),
    proto::EnumField<Response, &Response::Action>("action", 3, "msg.Response_Action"),
    proto::TextField<Response, &Response::Splashscreen>("splashscreen", 4),
    proto::MessageField<Response, &Response::Splashredirect>("splashredirect", 5,
                                                             xxx_messageInfo_SplashRedirect),
    proto::TextField<Response, &Response::RealIp>("realIp", 6),
    proto::RepeatedMessageField<Response, &Response::Header>("header", 7, xxx_messageInfo_Header),
    proto::TextField<Response, &Response::Captchapage>("captchapage", 8),
};

// Evaluated by the compiler, so a row added out of number order in one of the four tables stops
// the build.
static_assert(proto::InNumberOrder(kHeaderFields) && proto::InNumberOrder(kRequestFields) &&
              proto::InNumberOrder(kSplashRedirectFields) && proto::InNumberOrder(kResponseFields));

// The layouts are constants of static storage, which lets the records below be
// constant-initialised from them.
constexpr proto::MessageLayout kHeaderLayout{kHeaderFields, &AppendEncoding<Header>};
constexpr proto::MessageLayout kRequestLayout{kRequestFields, &AppendEncoding<Request>};
constexpr proto::MessageLayout kSplashRedirectLayout{kSplashRedirectFields,
                                                     &AppendEncoding<SplashRedirect>};
constexpr proto::MessageLayout kResponseLayout{kResponseFields, &AppendEncoding<Response>};

// Index paths in the descriptor: the message's place among the file's messages,
// then the enumeration's place among the message's.
constexpr int kHeaderIndex = 0;
constexpr int kRequestIndex = 1;
constexpr int kSplashRedirectIndex = 2;
// Also the first step of both enumeration paths below, {3, 0} and {3, 1}, so moving Response among
// the schema's messages changes three paths.
constexpr int kResponseIndex = 3;

// The plain path: the encoding written into the buffer after what it holds.
// The runtime passes an empty buffer whose capacity is Size(), which this
// extends to its whole capacity without reallocating; any other buffer keeps its
// contents and grows, so the result is always the contents followed by exactly
// the encoding, as the deterministic path gives. A span of exactly Size() bytes
// is filled whole: the writer takes exactly what Size() counts.
template <typename M>
MarshalResult MarshalAppend(const M& m, std::vector<uint8_t> buf) {
  const size_t old = buf.size();
  const auto size = static_cast<size_t>(m.Size());
  buf.resize(old + size);
  // The span is taken after the resize, which may reallocate and would invalidate an earlier one.
  // With 3 bytes held and an encoding of 10, the buffer grows to 13 and the writer gets bytes 3 to
  // 12.
  CountResult r = m.MarshalToSizedBuffer(std::span<uint8_t>(buf).subspan(old, size));
  // The buffer was taken by value, so on an error its earlier contents are gone too: the caller
  // gets empty data and the error.
  if (r.err) return {{}, r.err};
  // The writer fills from the end backwards, so a count below `size` would mean zero bytes left
  // between the old contents and the encoding.
  assert(static_cast<size_t>(r.n) == size);
  return {std::move(buf), {}};
}

// `info` is not const because the runtime fills the record on first use.
MarshalResult DeterministicMarshal(proto::MessageInfo& info, const void* m,
                                   std::vector<uint8_t> buf) {
  proto::AppendResult r = proto::MarshalDeterministic(info, m, std::move(buf));
  return {std::move(r.data), r.err};
}

// Built where it is used, so that no error object needs an exit-time destructor.
constexpr base::ErrorRep kNullEnum{"proto: UnmarshalJSON into a null enumeration"};

// Shared by both enumerations. The value passes through an int32_t, the underlying type of each,
// so the cast back is defined for numbers without a name as well.
template <typename E>
base::Error UnmarshalEnum(E* v, std::string_view json, const proto::EnumValueTable& values,
                          std::string_view type_name) {
  // Must come first, as the next statement already reads `*v`.
  if (v == nullptr) return base::Error(kNullEnum);
  auto n = static_cast<int32_t>(*v);
  // `*v` is assigned only after this succeeds, which is what keeps it unchanged on an error.
  if (base::Error err = proto::UnmarshalJsonEnum(json, values, type_name, &n)) return err;
  *v = static_cast<E>(n);
  return {};
}

}  // namespace

// These records sit outside the unnamed namespace because message.pb.cc uses them at start-up.
// Constant initialisation makes them ready before any dynamic initialiser runs, whatever the order
// of the translation units.
constinit proto::MessageInfo xxx_messageInfo_Header{kHeaderLayout};
constinit proto::MessageInfo xxx_messageInfo_Request{kRequestLayout};
constinit proto::MessageInfo xxx_messageInfo_SplashRedirect{kSplashRedirectLayout};
constinit proto::MessageInfo xxx_messageInfo_Response{kResponseLayout};

// ---- Header ----

std::string Header::String() const { return proto::CompactText(xxx_messageInfo_Header, this); }
DescriptorRef Header::Descriptor() { return {fileDescriptor_33c57e4bae7b9afd, {kHeaderIndex}}; }
// Merges, as Unmarshal does, and does not reset first: a caller that wants only the input's
// contents must start from an empty message.
base::Error Header::XXX_Unmarshal(std::span<const uint8_t> data) { return Unmarshal(data); }
int64_t Header::XXX_Size() const { return Size(); }
MarshalResult Header::XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const {
  // Only this path goes through the runtime's record; the plain one calls the type's own encoder
  // directly.
  if (deterministic) return DeterministicMarshal(xxx_messageInfo_Header, this, std::move(buf));
  return MarshalAppend(*this, std::move(buf));
}
void Header::XXX_Merge(const Header* src) { proto::Merge(xxx_messageInfo_Header, this, src); }
void Header::XXX_DiscardUnknown() { proto::DiscardUnknown(xxx_messageInfo_Header, this); }

// ---- Request ----

std::string Request::String() const { return proto::CompactText(xxx_messageInfo_Request, this); }
DescriptorRef Request::Descriptor() { return {fileDescriptor_33c57e4bae7b9afd, {kRequestIndex}}; }
base::Error Request::XXX_Unmarshal(std::span<const uint8_t> data) { return Unmarshal(data); }
int64_t Request::XXX_Size() const { return Size(); }
MarshalResult Request::XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const {
  if (deterministic) return DeterministicMarshal(xxx_messageInfo_Request, this, std::move(buf));
  return MarshalAppend(*this, std::move(buf));
}
void Request::XXX_Merge(const Request* src) { proto::Merge(xxx_messageInfo_Request, this, src); }
void Request::XXX_DiscardUnknown() { proto::DiscardUnknown(xxx_messageInfo_Request, this); }

// ---- SplashRedirect ----

std::string SplashRedirect::String() const {
  return proto::CompactText(xxx_messageInfo_SplashRedirect, this);
}
DescriptorRef SplashRedirect::Descriptor() {
  return {fileDescriptor_33c57e4bae7b9afd, {kSplashRedirectIndex}};
}
base::Error SplashRedirect::XXX_Unmarshal(std::span<const uint8_t> data) { return Unmarshal(data); }
int64_t SplashRedirect::XXX_Size() const { return Size(); }
MarshalResult SplashRedirect::XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const {
  if (deterministic) {
    return DeterministicMarshal(xxx_messageInfo_SplashRedirect, this, std::move(buf));
  }
  return MarshalAppend(*this, std::move(buf));
}
void SplashRedirect::XXX_Merge(const SplashRedirect* src) {
  proto::Merge(xxx_messageInfo_SplashRedirect, this, src);
}
void SplashRedirect::XXX_DiscardUnknown() {
  proto::DiscardUnknown(xxx_messageInfo_SplashRedirect, this);
}

// ---- Response ----

std::string Response::String() const { return proto::CompactText(xxx_messageInfo_Response, this); }
DescriptorRef Response::Descriptor() { return {fileDescriptor_33c57e4bae7b9afd, {kResponseIndex}}; }
base::Error Response::XXX_Unmarshal(std::span<const uint8_t> data) { return Unmarshal(data); }
int64_t Response::XXX_Size() const { return Size(); }
MarshalResult Response::XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const {
  if (deterministic) return DeterministicMarshal(xxx_messageInfo_Response, this, std::move(buf));
  return MarshalAppend(*this, std::move(buf));
}
void Response::XXX_Merge(const Response* src) { proto::Merge(xxx_messageInfo_Response, this, src); }
void Response::XXX_DiscardUnknown() { proto::DiscardUnknown(xxx_messageInfo_Response, this); }

// ---- Null-safe text form ----

std::string String(const Header* m) { return m ? m->String() : "<nil>"; }
std::string String(const Request* m) { return m ? m->String() : "<nil>"; }
std::string String(const SplashRedirect* m) { return m ? m->String() : "<nil>"; }
std::string String(const Response* m) { return m ? m->String() : "<nil>"; }

// ---- Enumerations ----

DescriptorRef EnumDescriptor(Response_Status) {
  // The argument is unnamed because only its type matters: it selects the overload.
  return {fileDescriptor_33c57e4bae7b9afd, {kResponseIndex, 0}};
}
DescriptorRef EnumDescriptor(Response_Action) {
  return {fileDescriptor_33c57e4bae7b9afd, {kResponseIndex, 1}};
}

base::Error UnmarshalJSON(Response_Status* v, std::string_view json) {
  return UnmarshalEnum(v, json, Response_Status_value, "Response_Status");
}
base::Error UnmarshalJSON(Response_Action* v, std::string_view json) {
  // Both value tables have the same type, so passing the wrong one would compile; the table and
  // the name must change together.
  return UnmarshalEnum(v, json, Response_Action_value, "Response_Action");
}

}  // namespace msg
