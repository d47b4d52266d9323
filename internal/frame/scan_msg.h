// The client's splitter for the answer frame, for the token reader's rules
// (internal/scan). Not installed: only the client side and its tests cut
// answers this way, and a daemon reads frames with ReadFrame.
#ifndef CHK_INTERNAL_FRAME_SCAN_MSG_H_
#define CHK_INTERNAL_FRAME_SCAN_MSG_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/frame/frame.h"
#include "internal/scan/scan.h"

namespace frame {

// With more than two bytes held and the whole payload that they announce,
// consumes the frame and gives its payload (possibly empty) as the final token;
// otherwise consumes nothing and gives no token. Two bytes are not enough, not
// even when they announce an empty payload. The end-of-input flag is not
// consulted, so a cut-off frame is never completed.
inline scan::SplitResult ScanMsg(std::span<const uint8_t> data, bool /*at_eof*/) {
  if (data.size() <= kFrameHeaderSize) return {};
  const std::size_t n = FrameLength(data[0], data[1]);
  if (data.size() - kFrameHeaderSize < n) return {};
  return {.advance = kFrameHeaderSize + n,
          .has_token = true,
          .token = data.subspan(kFrameHeaderSize, n),
          .final = true,
          .err = {}};
}

}  // namespace frame

#endif  // CHK_INTERNAL_FRAME_SCAN_MSG_H_
