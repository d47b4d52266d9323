/*
 * Builds the error text anew on each call, with the field name quoted by base::Quote.
 */
#include "internal/proto/required.h"

#include <string>

#include "internal/base/quote.h"
#include "internal/base/strcat.h"

namespace proto {

base::Error NewRequiredNotSetError(std::string_view field) {
  return base::Error::New(base::StrCat("proto: required field ", base::Quote(field), " not set"));
}

}  // namespace proto
