// The frame, the only framing on the daemon's socket, the same both ways:
//
//   offset  size    field
//   0       2       payload length in bytes, unsigned 16-bit, high byte first
//   2       length  payload: one encoded message
//
// No magic number, version, checksum or terminator. One request frame goes out
// per connection and at most one answer frame is taken.
#ifndef CHK_CMD_CHK_FRAME_H_
#define CHK_CMD_CHK_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/scan/scan.h"

namespace chk {

inline constexpr std::size_t kFrameHeaderSize = 2;
inline constexpr std::size_t kMaxPayloadSize = 65535;
// The answer buffer's maximum: the largest answer frame taken is 65536 bytes in
// all (a 65534-byte payload); one that announces 65535 bytes never fits.
inline constexpr std::size_t kMaxAnswerSize = 65536;

// None when a payload of `size` bytes fits a frame; otherwise an error
// "<what> of <size> bytes exceeds the 65535-byte frame limit".
base::Error CheckFrameSize(std::string_view what, uint64_t size);

// Writes the length field of a payload of `size` (<= kMaxPayloadSize) bytes
// into out[0] and out[1].
void PutFrameLength(std::span<uint8_t, kFrameHeaderSize> out, std::size_t size);

// The length that a frame's first two bytes announce.
inline std::size_t FrameLength(uint8_t high, uint8_t low) {
  return static_cast<std::size_t>(high) << 8 | low;
}

// The splitter for the answer: with more than two bytes held and the whole
// payload that they announce, consumes the frame and gives its payload (possibly
// empty) as the final token; otherwise consumes nothing and gives no token. Two
// bytes are not enough, not even when they announce an empty payload. The
// end-of-input flag is not consulted, so a cut-off frame is never completed.
scan::SplitResult ScanMsg(std::span<const uint8_t> data, bool at_eof);

}  // namespace chk

#endif  // CHK_CMD_CHK_FRAME_H_
