#include "internal/proto/required.h"

#include <string>

#include "internal/base/quote.h"

namespace proto {

base::Error NewRequiredNotSetError(std::string_view field) {
  std::string text = "proto: required field ";
  base::AppendQuoted(text, field);
  text += " not set";
  return base::Error::New(std::move(text));
}

}  // namespace proto
