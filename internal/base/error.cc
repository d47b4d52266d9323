/*
 * Creates errors over constant storage or, in New(), over shared heap storage.
 */
#include "internal/base/error.h"

#include <utility>

namespace base {

namespace {
constexpr ErrorRep kUnexpectedEof{"unexpected EOF"};

struct OwnedRep {
  explicit OwnedRep(std::string t) : text(std::move(t)), rep{text} {}
  std::string text;
  // Views text, so it must stay declared after it: members are initialised in declaration order.
  ErrorRep rep;
};
}  // namespace

constinit const Error ErrUnexpectedEof{kUnexpectedEof};

Error Error::New(std::string text) {
  auto owned = std::make_shared<const OwnedRep>(std::move(text));
  Error err(owned->rep);
  err.owner_ = std::move(owned);
  return err;
}

}  // namespace base
