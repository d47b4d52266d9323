// Private to the message package (not installed): the wire primitives under the
// codec (varints, lengths, tags, text copies) and the Reader that each message's
// decoding loop is written with.
//
// Positions are size_t indexes that never pass the input's size n; every length
// is tested against the bytes left before any pointer is formed from it. Readers
// answer with one of the fixed errors, or null for success, so the path without
// an error builds, copies or destroys no error object.
//
// Everything here is inlined into the loop of each message type, so that its
// position stays in a register: the functions that are not inlined (the slow
// varint paths, the error builders) take values and give values, never the
// address of the reader's state.
#ifndef CHK_INTERNAL_MSG_WIRE_H_
#define CHK_INTERNAL_MSG_WIRE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/strcat.h"
#include "internal/msg/message.pb.h"
#include "internal/proto/required.h"

namespace msg::wire {

// A reader's answer: null for success, else the error (a fixed value, or the
// caller's slot holding one made on the spot).
using Fail = const base::Error*;

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// ---- Varints and texts, both directions --------------------------------------------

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

// Makes `out` hold p[0, len). A text no longer than the one held is written
// over it in place, with no allocation and, when short, no library call; a
// longer one is assigned, which allocates only past the capacity held.
[[gnu::always_inline]] inline void SetText(std::string& out, const uint8_t* p, size_t len) {
  if (len <= out.size()) {
    CopyText(out.data(), p, len);
    out.erase(len);
  } else {
    out.assign(reinterpret_cast<const char*>(p), len);
  }
}

// What a slow path read: the error, or the position after it and its value.
struct Read {
  Fail fail;
  size_t pos;
  uint64_t value;
};

// At most ten bytes; bits past bit 63 are dropped (the tenth byte adds its lowest bit).
[[gnu::noinline]] inline Read ReadVarintSlow(const uint8_t* d, size_t n, size_t pos) {
  uint64_t x = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return {&ErrIntOverflowMessage, pos, 0};
    if (pos >= n) return {&base::ErrUnexpectedEof, pos, 0};
    const uint8_t b = d[pos++];
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return {nullptr, pos, x};
}

[[gnu::always_inline]] inline Fail ReadVarint(const uint8_t* d, size_t n, size_t& pos,
                                              uint64_t& v) {
  if (pos < n && d[pos] < 0x80) {
    v = d[pos++];
    return nullptr;
  }
  const Read r = ReadVarintSlow(d, n, pos);
  pos = r.pos;
  v = r.value;
  return r.fail;
}

// An enumeration keeps the low 32 bits: the fifth byte adds its low four bits,
// later bytes nothing. `out` receives the bits gathered also when the varint fails.
[[gnu::always_inline]] inline Fail ReadEnum(const uint8_t* d, size_t n, size_t& pos,
                                            uint32_t& out) {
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

// Gives the end of the value as `value`.
[[gnu::noinline]] inline Read ReadLengthSlow(const uint8_t* d, size_t n, size_t pos) {
  const Read len = ReadVarintSlow(d, n, pos);
  if (len.fail) return len;
  if (len.value > kMaxInt64) return {&ErrInvalidLengthMessage, 0, 0};  // negative as int64
  if (len.value > kMaxInt64 - len.pos) return {&ErrInvalidLengthMessage, 0, 0};  // past int64
  if (len.value > n - len.pos) return {&base::ErrUnexpectedEof, 0, 0};
  return {nullptr, len.pos, len.pos + static_cast<size_t>(len.value)};
}

// Reads a length prefix and tests it; on success the value is [pos, end). A
// one-byte length is below 128 and so cannot reach the int64 limits of the
// general path: no input in memory comes near 2^63 bytes.
[[gnu::always_inline]] inline Fail ReadLength(const uint8_t* d, size_t n, size_t& pos,
                                              size_t& end) {
  if (pos < n && d[pos] < 0x80) {
    const size_t len = d[pos];
    if (len > n - pos - 1) return &base::ErrUnexpectedEof;
    pos += 1;
    end = pos + len;
    return nullptr;
  }
  const Read r = ReadLengthSlow(d, n, pos);
  pos = r.pos;
  end = static_cast<size_t>(r.value);
  return r.fail;
}

// The tag as one key, field << 3 | wire, with the field number cut to 32 bits.
[[gnu::noinline]] inline Read ReadTagSlow(const uint8_t* d, size_t n, size_t pos) {
  Read r = ReadVarintSlow(d, n, pos);
  r.value = (static_cast<uint64_t>(static_cast<uint32_t>(r.value >> 3)) << 3) | (r.value & 7);
  return r;
}

// The caller has made sure that pos < n. A one-byte tag is its own key.
[[gnu::always_inline]] inline Fail ReadTag(const uint8_t* d, size_t n, size_t& pos, uint64_t& key) {
  if (d[pos] < 0x80) {
    key = d[pos++];
    return nullptr;
  }
  const Read r = ReadTagSlow(d, n, pos);
  pos = r.pos;
  key = r.value;
  return r.fail;
}

// ---- Errors made on the spot --------------------------------------------------------

[[gnu::cold]] inline base::Error EndGroupError(std::string_view message) {
  return base::Error::New(base::StrCat("proto: ", message, ": wiretype end group for non-group"));
}

[[gnu::cold]] inline base::Error IllegalTagError(std::string_view message, int32_t field,
                                                 uint32_t wire) {
  return base::Error::New(
      base::StrCat("proto: ", message, ": illegal tag ", field, " (wire type ", wire, ')'));
}

[[gnu::cold]] inline base::Error WrongWireTypeError(uint32_t wire, std::string_view member) {
  return base::Error::New(base::StrCat("proto: wrong wireType = ", wire, " for field ", member));
}

[[gnu::cold]] inline base::Error IllegalWireTypeError(uint64_t wire) {
  return base::Error::New(base::StrCat("proto: illegal wireType ", wire));
}

// Stores an error that is made on the spot in the caller's slot and points at it.
[[gnu::cold]] inline Fail Keep(base::Error& slot, base::Error err) {
  slot = std::move(err);
  return &slot;
}

// ---- What a loop knows of its message type ------------------------------------------

// The bit of field number f (1 to 8) in the mask of fields an input set.
constexpr uint32_t Bit(int f) { return 1u << (f - 1); }

struct RequiredField {
  uint32_t bit;
  std::string_view name;  // as the schema writes it
};

// A message type's name, the members of its fields 1, 2, ... in order, and its
// required fields in field order.
struct MessageType {
  constexpr MessageType(std::string_view name, std::span<const std::string_view> member_names,
                        std::span<const RequiredField> required_fields)
      : message(name), members(member_names), required(required_fields) {
    for (const RequiredField& f : required) required_mask |= f.bit;
  }

  std::string_view message;
  std::span<const std::string_view> members;
  std::span<const RequiredField> required;
  uint32_t required_mask = 0;  // the bits of `required`
};

// What the reader left after a call that is not inlined.
struct Step {
  Fail fail;
  size_t pos;
};

// Any tag that no field reader takes: an end group, a known field with another
// wire type than its own, a field number of 0 or below, or an unknown field to
// step over from `start`, the tag's first byte. The tests come in the order that
// decides which error an input gets.
[[gnu::noinline]] inline Step OtherField(const MessageType& type, uint64_t key, const uint8_t* d,
                                         size_t n, size_t start, base::Error& slot) {
  const auto wire = static_cast<uint32_t>(key & 7);
  const auto field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
  if (wire == 4) return {Keep(slot, EndGroupError(type.message)), 0};
  if (field <= 0) return {Keep(slot, IllegalTagError(type.message, field, wire)), 0};
  if (static_cast<size_t>(field) <= type.members.size()) {
    return {Keep(slot, WrongWireTypeError(wire, type.members[static_cast<size_t>(field) - 1])), 0};
  }
  CountResult r = skipMessage(std::span<const uint8_t>(d + start, n - start));
  if (r.err) return {Keep(slot, std::move(r.err)), 0};
  const auto count = static_cast<uint64_t>(r.n);  // skipMessage never gives a negative count
  if (count > kMaxInt64 - start) return {&ErrInvalidLengthMessage, 0};
  if (count > n - start) return {&base::ErrUnexpectedEof, 0};
  return {nullptr, start + static_cast<size_t>(count)};
}

// After the whole input: the first required field, in field order, not seen.
[[gnu::cold]] inline Fail MissingRequired(std::span<const RequiredField> required, uint32_t seen,
                                          base::Error& slot) {
  for (const RequiredField& f : required) {
    if (!(seen & f.bit)) return Keep(slot, proto::NewRequiredNotSetError(f.name));
  }
  return nullptr;
}

// A length-delimited value that a message field decodes as a whole message.
struct Embedded {
  const uint8_t* data;
  size_t size;
  size_t field_size;  // the whole field: tag, length and value
  size_t input_left;  // input bytes after the field
};

// ---- The reader ---------------------------------------------------------------------
// Reads the fields of one message from d[0, n). Next reads a tag; the field
// readers test its wire type, read the value and mark the field's bit in the
// mask of fields read whole. The first failure is kept and ends the loop: a
// reader called after it does nothing.

class Reader {
 public:
  [[gnu::always_inline]] Reader(const MessageType& type, const uint8_t* d, size_t n,
                                base::Error& slot)
      : type_(type), d_(d), n_(n), slot_(slot) {}

  // Reads the next tag; false at the end of the input or after a failure.
  [[gnu::always_inline]] bool Next() {
    if (fail_ || pos_ >= n_) return false;
    start_ = pos_;
    fail_ = ReadTag(d_, n_, pos_, key_);
    return !fail_;
  }

  // The field number of the tag, cut to 32 bits.
  [[gnu::always_inline]] uint32_t Field() const { return static_cast<uint32_t>(key_ >> 3); }

  [[gnu::always_inline]] void Text(std::string& out, uint32_t bit) {
    if (Wire() != kLengthDelimited) return Other();
    size_t end;
    if ((fail_ = ReadLength(d_, n_, pos_, end))) return;
    SetText(out, d_ + pos_, end - pos_);
    pos_ = end;
    seen_ |= bit;
  }

  // An enumeration takes the bits read also when its varint fails.
  template <class E>
  [[gnu::always_inline]] void Enum(E& out, uint32_t bit) {
    if (Wire() != kVarint) return Other();
    uint32_t v;
    fail_ = ReadEnum(d_, n_, pos_, v);
    out = static_cast<E>(static_cast<int32_t>(v));
    if (!fail_) seen_ |= bit;
  }

  // A message field: `field.Decode(value, slot)` reads the value's bytes.
  template <class F>
  [[gnu::always_inline]] void Message(F& field) {
    if (Wire() != kLengthDelimited) return Other();
    size_t end;
    if ((fail_ = ReadLength(d_, n_, pos_, end))) return;
    const Embedded value{d_ + pos_, end - pos_, end - start_, n_ - end};
    if ((fail_ = field.Decode(value, slot_))) return;
    pos_ = end;
  }

  // A tag without a field reader of its own wire type.
  [[gnu::always_inline]] void Other() {
    const Step s = OtherField(type_, key_, d_, n_, start_, slot_);
    fail_ = s.fail;
    pos_ = s.pos;
  }

  // At the end of a loop: a missing required field fails the input.
  [[gnu::always_inline]] void CheckRequired() {
    const uint32_t mask = type_.required_mask;
    if (!fail_ && (seen_ & mask) != mask) fail_ = MissingRequired(type_.required, seen_, slot_);
  }

  // Empties each text whose field the input did not set.
  [[gnu::always_inline]] void ClearUnset(
      std::initializer_list<std::pair<uint32_t, std::string*>> texts) const {
    for (const auto& [bit, text] : texts) {
      if (!(seen_ & bit)) text->clear();
    }
  }

  [[gnu::always_inline]] Fail fail() const { return fail_; }

 private:
  static constexpr uint32_t kVarint = 0;
  static constexpr uint32_t kLengthDelimited = 2;

  [[gnu::always_inline]] uint32_t Wire() const { return static_cast<uint32_t>(key_ & 7); }

  const MessageType& type_;
  const uint8_t* const d_;
  const size_t n_;
  base::Error& slot_;
  size_t pos_ = 0;
  size_t start_ = 0;  // the tag's first byte
  uint64_t key_ = 0;
  uint32_t seen_ = 0;
  Fail fail_ = nullptr;
};

}  // namespace msg::wire

#endif  // CHK_INTERNAL_MSG_WIRE_H_
