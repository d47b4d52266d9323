// The JSON reading that enumerations need: one JSON string, or one JSON number
// as a 32-bit signed integer.
//
// Each input must be one complete JSON text: the value, with optional JSON
// white space (blank, tab, line feed, carriage return) around it and nothing
// else.
#ifndef CHK_INTERNAL_PROTO_JSON_H_
#define CHK_INTERNAL_PROTO_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/proto/enum_table.h"

namespace proto {

struct [[nodiscard]] JsonStringResult {
  std::string value;
  base::Error err;
};

// Decodes a JSON string with every escape resolved: \" \\ \/ \b \f \n \r \t and
// \uXXXX, a surrogate pair giving one character in UTF-8. A surrogate escape
// that is not part of a pair, and each byte of the input that is not part of
// valid UTF-8, becomes U+FFFD. Unescaped control characters (below 0x20) are
// refused. Errors begin with "proto: invalid JSON string: ".
JsonStringResult DecodeJsonString(std::string_view json);

struct [[nodiscard]] JsonInt32Result {
  int32_t value = 0;
  base::Error err;
};

// Decodes a JSON number whose exact value is an integer in the range of int32_t,
// or the literal null as 0. The number follows the JSON grammar strictly (no
// plus sign, no leading zero, digits on both sides of a point). A fraction or
// an exponent is accepted when the value it gives is still an integer: 1.0 is
// 1, 2.5e1 is 25, 1e2 is 100; 1.5 and 1e-1 are refused. Errors begin with
// "proto: invalid JSON number: ".
JsonInt32Result DecodeJsonInt32(std::string_view json);

// Sets `*v` from one JSON value: a string is looked up in `values` and gives
// "unrecognized enum <type_name> value %q" when it is not there; anything
// else is read by DecodeJsonInt32, any number in range is stored, named or not,
// and a failure gives "cannot unmarshal %#q into enum <type_name>" with the
// whole undecoded input. A string that is not valid JSON gives
// DecodeJsonString's error. On every error `*v` is unchanged.
[[nodiscard]] base::Error UnmarshalJsonEnum(std::string_view json, const EnumValueTable& values,
                                            std::string_view type_name, int32_t* v);

}  // namespace proto

#endif  // CHK_INTERNAL_PROTO_JSON_H_
