// Error values: returned beside results, compared by identity, never thrown.
#ifndef CHK_INTERNAL_BASE_ERROR_H_
#define CHK_INTERNAL_BASE_ERROR_H_

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

// The text of one error. Fixed errors keep a constant-initialised ErrorRep; the
// identity of an Error is the address of its ErrorRep.
struct ErrorRep {
  std::string_view text;
};

class Error {
 public:
  // No error.
  constexpr Error() = default;
  // A fixed error value; `fixed` must outlive every copy (use a namespace-scope constant).
  constexpr explicit Error(const ErrorRep& fixed) : rep_(&fixed) {}

  // A fresh error, equal only to its own copies.
  static Error New(std::string text);

  explicit operator bool() const { return rep_ != nullptr; }
  // The error's text; empty for no error.
  std::string_view Message() const { return rep_ ? rep_->text : std::string_view(); }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  const ErrorRep* rep_ = nullptr;
  std::shared_ptr<const void> owner_;  // keeps New()'s text alive
};

// The shared end-of-input error, text "unexpected EOF".
extern constinit const Error ErrUnexpectedEof;

// Shows the message in GoogleTest failures.
void PrintTo(const Error& err, std::ostream* os);

}  // namespace base

#endif  // CHK_INTERNAL_BASE_ERROR_H_
