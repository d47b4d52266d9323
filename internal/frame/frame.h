// The frame, the only framing on the daemon's socket, the same both ways:
//
//   offset  size    field
//   0       2       payload length in bytes, unsigned 16-bit, high byte first
//   2       length  payload: one encoded message
//
// No magic number, version, checksum or terminator. A client sends one request
// frame per connection and takes at most one answer frame.
//
// Below the command, the client library and the stub daemon, and installed for
// daemon authors: the limits and WriteFrame/ReadFrame for a daemon's side of one
// connection. (The client's splitter for the answer, ScanMsg, is its own:
// scan_msg.h, not installed.)
#ifndef CHK_INTERNAL_FRAME_FRAME_H_
#define CHK_INTERNAL_FRAME_FRAME_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace frame {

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

using Clock = std::chrono::steady_clock;

// Writes one frame, the length field and `payload`, to `fd`: a stream socket
// (sent without raising SIGPIPE) or any other descriptor, blocking or not. No
// system call blocks: when the descriptor has no room it waits with poll() until
// `deadline` (a write that finds room still goes ahead after it); short writes
// are completed and EINTR is retried. Errors: CheckFrameSize's for a payload
// over kMaxPayloadSize (nothing written); "write: <system error text>";
// "write: i/o timeout" when the deadline passed first.
base::Error WriteFrame(int fd, std::span<const uint8_t> payload, Clock::time_point deadline);

struct [[nodiscard]] ReadFrameResult {
  std::vector<uint8_t> payload;  // the payload of the frame read (possibly empty)
  bool eof = false;              // the peer closed its end before a whole frame; err is none
  base::Error err;
};

// Reads one frame from `fd` (blocking or not): the length field, then exactly
// the payload it announces, never a byte more, so that what follows the frame
// stays unread. No system call blocks: whenever nothing is there to read it
// waits with poll() until `deadline` (bytes that are there at once are still
// taken after it). A length field over `max_payload` fails with "frame of <n>
// bytes exceeds the <max>-byte limit" before the payload is read; other errors:
// "read: <system error text>", "read: i/o timeout". Memory: at most the
// announced payload.
ReadFrameResult ReadFrame(int fd, Clock::time_point deadline,
                          std::size_t max_payload = kMaxPayloadSize);

}  // namespace frame

#endif  // CHK_INTERNAL_FRAME_FRAME_H_
