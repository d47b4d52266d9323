// Test-only: UnmarshalReuse against its definition, Reset() followed by
// Unmarshal(), on one input, comparing the whole messages and the errors.
// Shared by the codec's tests and the decoder fuzz targets (no GoogleTest).
#ifndef CHK_INTERNAL_MSG_REUSE_CHECK_H_
#define CHK_INTERNAL_MSG_REUSE_CHECK_H_

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/msg/message.pb.h"

namespace msg::test {

inline bool IsFixedError(const base::Error& e) {
  return e == ErrIntOverflowMessage || e == ErrInvalidLengthMessage ||
         e == ErrUnexpectedEndOfGroupMessage || e == ErrShortBufferMessage ||
         e == base::ErrUnexpectedEof;
}

// The same outcome: both none, the same fixed error, or two errors made on the
// spot (each its own identity) with the same text.
inline bool SameError(const base::Error& a, const base::Error& b) {
  if (a == b) return true;
  return a && b && !IsFixedError(a) && !IsFixedError(b) && a.Message() == b.Message();
}

inline std::string ErrorText(const base::Error& e) {
  return e ? std::string(e.Message()) : std::string("no error");
}

// Decodes `input` into `reused` with UnmarshalReuse and into a copy of what
// `reused` held with Reset then Unmarshal. Gives "" when the errors and the
// messages agree, else what differs. `reused` keeps its result, so a sequence
// of calls runs one message through inputs of any shapes.
template <class M>
std::string ReuseMismatch(M& reused, std::span<const uint8_t> input) {
  M want = reused;
  want.Reset();
  const base::Error want_err = want.Unmarshal(input);
  const base::Error got_err = reused.UnmarshalReuse(input);
  std::string diff;
  if (!SameError(got_err, want_err)) {
    diff += "UnmarshalReuse gave \"" + ErrorText(got_err) + "\", Reset + Unmarshal \"" +
            ErrorText(want_err) + "\"\n";
  }
  if (!(reused == want)) {
    diff += "messages differ:\n  UnmarshalReuse:    " + String(&reused) +
            "\n  Reset + Unmarshal: " + String(&want) + "\n";
  }
  return diff;
}

}  // namespace msg::test

#endif  // CHK_INTERNAL_MSG_REUSE_CHECK_H_
