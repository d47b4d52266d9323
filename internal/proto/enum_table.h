// Constant name tables of an enumeration: number to name and name to number.
#ifndef CHK_INTERNAL_PROTO_ENUM_TABLE_H_
#define CHK_INTERNAL_PROTO_ENUM_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace proto {

struct EnumValue {
  int32_t number;
  std::string_view name;
};

// Number to name. Built from constant data, so it exists before any start-up code.
class EnumNameTable {
 public:
  constexpr explicit EnumNameTable(std::span<const EnumValue> values) : values_(values) {}
  std::optional<std::string_view> Find(int32_t number) const {
    for (const EnumValue& v : values_) {
      if (v.number == number) return v.name;
    }
    return std::nullopt;
  }
  std::size_t size() const { return values_.size(); }
  std::span<const EnumValue> entries() const { return values_; }

 private:
  std::span<const EnumValue> values_;
};

// Name to number; names match exactly, upper case included.
class EnumValueTable {
 public:
  constexpr explicit EnumValueTable(std::span<const EnumValue> values) : values_(values) {}
  std::optional<int32_t> Find(std::string_view name) const {
    for (const EnumValue& v : values_) {
      if (v.name == name) return v.number;
    }
    return std::nullopt;
  }
  std::size_t size() const { return values_.size(); }
  std::span<const EnumValue> entries() const { return values_; }

 private:
  std::span<const EnumValue> values_;
};

}  // namespace proto

#endif  // CHK_INTERNAL_PROTO_ENUM_TABLE_H_
