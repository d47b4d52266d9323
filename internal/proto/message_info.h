// What the runtime knows of a message type without knowing the type: its fields
// as a constant table of type-erased accessors, and a per-type record that the
// generic operations fill on first use.
//
// A message package describes each type once, at compile time:
//
//   extern proto::MessageInfo xxx_messageInfo_Header;
//   constexpr proto::FieldInfo kHeaderFields[] = {
//       proto::TextField<Header, &Header::Name>("name", 1), ...};
//   constexpr proto::MessageLayout kHeaderLayout{kHeaderFields, &AppendHeader};
//   constinit proto::MessageInfo xxx_messageInfo_Header{kHeaderLayout};
//
// Everything here is constant-initialised; nothing runs at start-up.
#ifndef CHK_INTERNAL_PROTO_MESSAGE_INFO_H_
#define CHK_INTERNAL_PROTO_MESSAGE_INFO_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace proto {

class MessageInfo;

enum class FieldKind : uint8_t {
  kText,             // a string held by value
  kEnum,             // a 32-bit enumeration held by value
  kMessage,          // a nullable owned reference to a message
  kRepeatedMessage,  // an ordered list of messages
};

// One field. `m` is always a message of the type that the table describes;
// only the accessors of the field's kind are set, the others are null.
struct FieldInfo {
  std::string_view name;  // schema name
  int32_t number;
  FieldKind kind;
  // kText
  std::string_view (*get_text)(const void* m);
  void (*set_text)(void* m, std::string_view v);
  // kEnum; `enum_type` is the enumeration's registration name
  int32_t (*get_enum)(const void* m);
  void (*set_enum)(void* m, int32_t v);
  std::string_view enum_type;
  // kMessage: the referenced message or null; `mutable_message` first makes an
  // empty one when there is none
  const void* (*get_message)(const void* m);
  void* (*mutable_message)(void* m);
  // kRepeatedMessage: entry count, entry i, and a new empty entry at the end
  size_t (*count)(const void* m);
  const void* (*at)(const void* m, size_t i);
  void* (*add)(void* m);
  // kMessage and kRepeatedMessage: the record of the referenced type
  MessageInfo* message_info;
};

// Whether `fields` are in strictly increasing field-number order, as the text
// form and the merge expect; for static_assert on a type's table.
constexpr bool InNumberOrder(std::span<const FieldInfo> fields) {
  for (size_t i = 1; i < fields.size(); ++i) {
    if (fields[i - 1].number >= fields[i].number) return false;
  }
  return true;
}

// A type: its fields in field-number order and the writer of its encoding,
// which appends the whole encoding of `m` to `out` or returns the error of the
// type's own encoder.
struct MessageLayout {
  std::span<const FieldInfo> fields;
  base::Error (*append_encoding)(const void* m, std::vector<uint8_t>& out);
};

// The message-info record of one type. Empty at start; the generic merge,
// removal of unknown fields and deterministic encoding fill it on first use and
// it keeps what it learned until the process ends. Filling is idempotent and
// published atomically, so concurrent first uses agree without a lock.
class MessageInfo {
 public:
  constexpr explicit MessageInfo(const MessageLayout& layout) : schema_(&layout) {}
  MessageInfo(const MessageInfo&) = delete;
  MessageInfo& operator=(const MessageInfo&) = delete;

  // The constant description, read without filling the record.
  const MessageLayout& Schema() const { return *schema_; }

  // The layout the record has learned, filling it on the first call.
  const MessageLayout& Learn() {
    const MessageLayout* l = learned_.load(std::memory_order_acquire);
    if (l == nullptr) {
      l = schema_;
      learned_.store(l, std::memory_order_release);
    }
    return *l;
  }

  bool Filled() const { return learned_.load(std::memory_order_acquire) != nullptr; }

 private:
  const MessageLayout* schema_;
  std::atomic<const MessageLayout*> learned_{nullptr};
};

// ---- Field descriptions from member pointers -------------------------------

namespace detail {
template <typename M, auto F>
using MemberType = std::remove_cvref_t<decltype(std::declval<M&>().*F)>;

constexpr FieldInfo BaseField(std::string_view name, int32_t number, FieldKind kind) {
  FieldInfo f{};
  f.name = name;
  f.number = number;
  f.kind = kind;
  return f;
}

}  // namespace detail

// A `std::string` member.
template <typename M, auto F>
constexpr FieldInfo TextField(std::string_view name, int32_t number) {
  static_assert(std::is_same_v<detail::MemberType<M, F>, std::string>);
  FieldInfo f = detail::BaseField(name, number, FieldKind::kText);
  f.get_text = [](const void* m) -> std::string_view { return static_cast<const M*>(m)->*F; };
  f.set_text = [](void* m, std::string_view v) { (static_cast<M*>(m)->*F).assign(v); };
  return f;
}

// An enumeration member whose underlying type is int32_t, registered as `enum_type`.
template <typename M, auto F>
constexpr FieldInfo EnumField(std::string_view name, int32_t number, std::string_view enum_type) {
  using E = detail::MemberType<M, F>;
  static_assert(std::is_enum_v<E> && std::is_same_v<std::underlying_type_t<E>, int32_t>);
  FieldInfo f = detail::BaseField(name, number, FieldKind::kEnum);
  f.get_enum = [](const void* m) { return static_cast<int32_t>(static_cast<const M*>(m)->*F); };
  f.set_enum = [](void* m, int32_t v) { static_cast<M*>(m)->*F = static_cast<E>(v); };
  f.enum_type = enum_type;
  return f;
}

// A `std::unique_ptr<S>` member; null means absent.
template <typename M, auto F>
constexpr FieldInfo MessageField(std::string_view name, int32_t number, MessageInfo& info) {
  using P = detail::MemberType<M, F>;
  using S = typename P::element_type;
  static_assert(std::is_same_v<P, std::unique_ptr<S>>);
  FieldInfo f = detail::BaseField(name, number, FieldKind::kMessage);
  f.get_message = [](const void* m) -> const void* { return (static_cast<const M*>(m)->*F).get(); };
  f.mutable_message = [](void* m) -> void* {
    P& p = static_cast<M*>(m)->*F;
    if (!p) p = std::make_unique<S>();
    return p.get();
  };
  f.message_info = &info;
  return f;
}

// A `std::vector<S>` member.
template <typename M, auto F>
constexpr FieldInfo RepeatedMessageField(std::string_view name, int32_t number, MessageInfo& info) {
  using V = detail::MemberType<M, F>;
  using S = typename V::value_type;
  static_assert(std::is_same_v<V, std::vector<S>>);
  FieldInfo f = detail::BaseField(name, number, FieldKind::kRepeatedMessage);
  f.count = [](const void* m) { return (static_cast<const M*>(m)->*F).size(); };
  f.at = [](const void* m, size_t i) -> const void* { return &(static_cast<const M*>(m)->*F)[i]; };
  f.add = [](void* m) -> void* { return &(static_cast<M*>(m)->*F).emplace_back(); };
  f.message_info = &info;
  return f;
}

}  // namespace proto

#endif  // CHK_INTERNAL_PROTO_MESSAGE_INFO_H_
