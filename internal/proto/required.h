// The runtime's required-field error.
#ifndef CHK_INTERNAL_PROTO_REQUIRED_H_
#define CHK_INTERNAL_PROTO_REQUIRED_H_

#include <string_view>

#include "internal/base/error.h"

namespace proto {

// A fresh error with the text "proto: required field %q not set", where %q is
// `field` (the schema name of the missing field) in double quotes.
base::Error NewRequiredNotSetError(std::string_view field);

}  // namespace proto

#endif  // CHK_INTERNAL_PROTO_REQUIRED_H_
