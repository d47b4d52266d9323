// The messages of message.proto (package msg): in-memory form, name tables,
// encoder, decoder and the generic hooks of the Protocol Buffers runtime.
//
// Text and enumeration fields are held by value and written on every encoding.
// `Splashredirect` is owned by its Response; `Header` entries are held by value,
// in order, by their Request or Response. Decoding copies every text out of the
// input: Unmarshal merges into the message it is given; UnmarshalReuse decodes
// afresh into the storage the message already has.
#ifndef CHK_INTERNAL_MSG_MESSAGE_PB_H_
#define CHK_INTERNAL_MSG_MESSAGE_PB_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/proto/enum_table.h"

namespace msg {

// ---- Enumerations ----------------------------------------------------------
// Any 32-bit number is a valid value; only names depend on the tables below.

enum class Response_Status : int32_t {
  OK = 0,
  FAIL = 1,
};

enum class Response_Action : int32_t {
  PASS = 0,
  SPLASH = 1,
  DENY = 2,
  SPLASH_PASS = 3,
  NOTFOUND = 4,
  BADREQ = 5,
  CAPTCHA_BADATYPES = 6,
  CAPTCHA = 7,
  CAPTCHA_PASS = 8,
  COUNTRY_BLACK_DENY = 9,
};

extern constinit const proto::EnumNameTable Response_Status_name;
extern constinit const proto::EnumValueTable Response_Status_value;
extern constinit const proto::EnumNameTable Response_Action_name;
extern constinit const proto::EnumValueTable Response_Action_value;

// The value's name, or its number in signed decimal when it has none.
std::string String(Response_Status v);
std::string String(Response_Action v);

// A new cell holding a copy of `v`; it belongs to the caller.
std::unique_ptr<Response_Status> Enum(Response_Status v);
std::unique_ptr<Response_Action> Enum(Response_Action v);

// ---- Results and errors ----------------------------------------------------

// What Marshal gives: the encoding in a new buffer of exactly its size, or an error.
struct [[nodiscard]] MarshalResult {
  std::vector<uint8_t> data;
  base::Error err;
};

// What MarshalTo, MarshalToSizedBuffer and skipMessage give: a byte count or an error.
struct [[nodiscard]] CountResult {
  int64_t n = 0;
  base::Error err;
};

// Fixed decoder errors, recognised by identity.
extern constinit const base::Error ErrIntOverflowMessage;  // "proto: integer overflow"
extern constinit const base::Error
    ErrInvalidLengthMessage;  // "proto: negative length found during unmarshaling"
extern constinit const base::Error
    ErrUnexpectedEndOfGroupMessage;  // "proto: unexpected end of group"
// A buffer given to MarshalTo or MarshalToSizedBuffer is smaller than Size();
// nothing outside the buffer is written.
extern constinit const base::Error ErrShortBufferMessage;  // "proto: buffer too small for message"

// Bytes of the varint of x: (bit_width(x | 1) + 6) / 7.
int sovMessage(uint64_t x);

// Writes the varint of `v` so that it ends just before `offset` in `buf` and
// returns its start. The caller guarantees sovMessage(v) <= offset <= buf.size().
size_t encodeVarintMessage(std::span<uint8_t> buf, size_t offset, uint64_t v);

// Steps over the one field whose tag starts `data`, a whole group included.
// The count may exceed data.size() for fixed-width and length-delimited fields;
// the caller tests it.
CountResult skipMessage(std::span<const uint8_t> data);

// ---- Generic hooks ----------------------------------------------------------

// Where a type stands in the schema descriptor: the shared compressed blob
// (not copied) and a newly made index path.
struct DescriptorRef {
  std::span<const uint8_t> blob;
  std::vector<int> path;
};

// ---- Messages ---------------------------------------------------------------
// Each type has the same operations:
//   Size()                  exact encoded size
//   Marshal()               new buffer of exactly Size() bytes
//   MarshalTo(storage)      writes into storage[0, Size()); fails with
//                           ErrShortBufferMessage, writing nothing, if storage is smaller
//   MarshalToSizedBuffer(b) writes so that the encoding ends at b.size(); returns
//                           the count; fails with ErrShortBufferMessage if b is smaller
//   Unmarshal(data)         merges data into the message; see the decoder's rules
//   UnmarshalReuse(data)    gives exactly what Reset() then Unmarshal(data) gives,
//                           the state after a failure included, but keeps the
//                           storage the message holds: text capacity, header
//                           entries and their texts (overwritten in order; those
//                           past the input's last entry are dropped) and, when
//                           the input has a redirect, the redirect object. Decoding
//                           inputs of one shape again into one message allocates
//                           nothing.
//   String()                compact text form

struct Header {
  std::string Name;
  std::string Value;

  void Reset();
  int64_t Size() const;
  MarshalResult Marshal() const;
  CountResult MarshalTo(std::span<uint8_t> storage) const;
  CountResult MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  [[nodiscard]] base::Error Unmarshal(std::span<const uint8_t> data);
  [[nodiscard]] base::Error UnmarshalReuse(std::span<const uint8_t> data);

  void ProtoMessage() const {}
  std::string String() const;
  static DescriptorRef Descriptor();
  [[nodiscard]] base::Error XXX_Unmarshal(std::span<const uint8_t> data);
  int64_t XXX_Size() const;
  MarshalResult XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const;
  void XXX_Merge(const Header* src);
  void XXX_DiscardUnknown();

  friend bool operator==(const Header&, const Header&) = default;
};

struct Request {
  std::string Ip;
  std::string Ua;
  std::string Url;
  std::string Uid;
  std::vector<msg::Header> Header;
  std::string Captcha;
  std::string Host;
  std::string Locale;

  void Reset();
  int64_t Size() const;
  MarshalResult Marshal() const;
  CountResult MarshalTo(std::span<uint8_t> storage) const;
  CountResult MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  [[nodiscard]] base::Error Unmarshal(std::span<const uint8_t> data);
  [[nodiscard]] base::Error UnmarshalReuse(std::span<const uint8_t> data);

  void ProtoMessage() const {}
  std::string String() const;
  static DescriptorRef Descriptor();
  [[nodiscard]] base::Error XXX_Unmarshal(std::span<const uint8_t> data);
  int64_t XXX_Size() const;
  MarshalResult XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const;
  void XXX_Merge(const Request* src);
  void XXX_DiscardUnknown();

  friend bool operator==(const Request&, const Request&) = default;
};

struct SplashRedirect {
  std::string Location;
  std::string Cookie;

  void Reset();
  int64_t Size() const;
  MarshalResult Marshal() const;
  CountResult MarshalTo(std::span<uint8_t> storage) const;
  CountResult MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  [[nodiscard]] base::Error Unmarshal(std::span<const uint8_t> data);
  [[nodiscard]] base::Error UnmarshalReuse(std::span<const uint8_t> data);

  void ProtoMessage() const {}
  std::string String() const;
  static DescriptorRef Descriptor();
  [[nodiscard]] base::Error XXX_Unmarshal(std::span<const uint8_t> data);
  int64_t XXX_Size() const;
  MarshalResult XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const;
  void XXX_Merge(const SplashRedirect* src);
  void XXX_DiscardUnknown();

  friend bool operator==(const SplashRedirect&, const SplashRedirect&) = default;
};

struct Response {
  std::string Ip;
  Response_Status Status = Response_Status::OK;
  Response_Action Action = Response_Action::PASS;
  std::string Splashscreen;
  std::unique_ptr<SplashRedirect> Splashredirect;  // null: absent
  std::string RealIp;
  std::vector<msg::Header> Header;
  std::string Captchapage;

  Response() = default;
  // Copies are deep: the copy owns its own SplashRedirect.
  Response(const Response& other);
  Response& operator=(const Response& other);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  ~Response() = default;

  void Reset();
  int64_t Size() const;
  MarshalResult Marshal() const;
  CountResult MarshalTo(std::span<uint8_t> storage) const;
  CountResult MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  [[nodiscard]] base::Error Unmarshal(std::span<const uint8_t> data);
  [[nodiscard]] base::Error UnmarshalReuse(std::span<const uint8_t> data);

  void ProtoMessage() const {}
  std::string String() const;
  static DescriptorRef Descriptor();
  [[nodiscard]] base::Error XXX_Unmarshal(std::span<const uint8_t> data);
  int64_t XXX_Size() const;
  MarshalResult XXX_Marshal(std::vector<uint8_t> buf, bool deterministic) const;
  void XXX_Merge(const Response* src);
  void XXX_DiscardUnknown();

  // Field-by-field; a redirect compares by value, and absent equals only absent.
  friend bool operator==(const Response& a, const Response& b);
};

// Enumeration hooks: the descriptor with paths {3, 0} and {3, 1}; parsing from
// one JSON value (a quoted name, a number, or null for 0). On error `*v` is unchanged.
DescriptorRef EnumDescriptor(Response_Status);
DescriptorRef EnumDescriptor(Response_Action);
[[nodiscard]] base::Error UnmarshalJSON(Response_Status* v, std::string_view json);
[[nodiscard]] base::Error UnmarshalJSON(Response_Action* v, std::string_view json);

// ---- Null-safe reads --------------------------------------------------------
// Given null, each gives the field's zero value (empty text, empty list, null, 0).

int64_t Size(const Header* m);
int64_t Size(const Request* m);
int64_t Size(const SplashRedirect* m);
int64_t Size(const Response* m);

// Compact text form; "<nil>" for null.
std::string String(const Header* m);
std::string String(const Request* m);
std::string String(const SplashRedirect* m);
std::string String(const Response* m);

std::string_view GetName(const Header* m);
std::string_view GetValue(const Header* m);

std::string_view GetIp(const Request* m);
std::string_view GetUa(const Request* m);
std::string_view GetUrl(const Request* m);
std::string_view GetUid(const Request* m);
std::span<const Header> GetHeader(const Request* m);
std::string_view GetCaptcha(const Request* m);
std::string_view GetHost(const Request* m);
std::string_view GetLocale(const Request* m);

std::string_view GetLocation(const SplashRedirect* m);
std::string_view GetCookie(const SplashRedirect* m);

std::string_view GetIp(const Response* m);
Response_Status GetStatus(const Response* m);
Response_Action GetAction(const Response* m);
std::string_view GetSplashscreen(const Response* m);
const SplashRedirect* GetSplashredirect(const Response* m);
std::string_view GetRealIp(const Response* m);
std::span<const Header> GetHeader(const Response* m);
std::string_view GetCaptchapage(const Response* m);

}  // namespace msg

#endif  // CHK_INTERNAL_MSG_MESSAGE_PB_H_
