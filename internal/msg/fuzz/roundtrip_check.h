// The properties both decoder fuzz targets check: whatever decodes, encodes to
// exactly Size() bytes that decode again to an equal message and re-encode to
// the same bytes; and UnmarshalReuse gives what Reset + Unmarshal gives, error
// and message, into a message that held something else.
#ifndef CHK_INTERNAL_MSG_FUZZ_ROUNDTRIP_CHECK_H_
#define CHK_INTERNAL_MSG_FUZZ_ROUNDTRIP_CHECK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/msg/reuse_check.h"

namespace msg::fuzz {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

// The message first holds what the input's two halves merge to (the state of a
// failure, often), then meets the whole input twice.
template <class M>
void CheckReuse(std::span<const uint8_t> input) {
  M reused;
  (void)reused.Unmarshal(input.subspan(input.size() / 2));
  (void)reused.Unmarshal(input.first(input.size() / 2));
  Check(test::ReuseMismatch(reused, input).empty(),
        "UnmarshalReuse gives what Reset + Unmarshal gives");
  Check(test::ReuseMismatch(reused, input).empty(), "and so again on the same input");
}

template <class M>
void CheckRoundTrip(std::span<const uint8_t> input) {
  CheckReuse<M>(input);
  M m;
  if (m.Unmarshal(input)) return;

  const int64_t size = m.Size();
  Check(size > 0, "Size() of a decoded message is positive");
  auto [bytes, err] = m.Marshal();
  Check(!err, "Marshal succeeds");
  Check(static_cast<int64_t>(bytes.size()) == size, "Marshal gives Size() bytes");

  // MarshalToSizedBuffer writes exactly the last Size() bytes of a larger buffer.
  constexpr size_t kFront = 8;
  constexpr uint8_t kGuard = 0xA5;
  std::vector<uint8_t> buf(kFront + bytes.size(), kGuard);
  CountResult sized = m.MarshalToSizedBuffer(buf);
  Check(!sized.err && sized.n == size, "MarshalToSizedBuffer writes Size() bytes");
  for (size_t i = 0; i < kFront; ++i) Check(buf[i] == kGuard, "bytes in front untouched");
  Check(std::equal(bytes.begin(), bytes.end(), buf.begin() + kFront),
        "MarshalToSizedBuffer writes what Marshal gives");
  // One byte short is refused.
  CountResult short_buf = m.MarshalToSizedBuffer(std::span(buf).subspan(kFront + 1));
  Check(short_buf.err == ErrShortBufferMessage, "a short buffer is refused");

  M again;
  Check(!again.Unmarshal(bytes), "the encoding decodes");
  Check(again == m, "decoding the encoding gives an equal message");
  auto [bytes2, err2] = again.Marshal();
  Check(!err2 && bytes2 == bytes, "re-encoding gives the same bytes");
}

}  // namespace msg::fuzz

#endif  // CHK_INTERNAL_MSG_FUZZ_ROUNDTRIP_CHECK_H_
