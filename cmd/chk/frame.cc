#include "cmd/chk/frame.h"

#include <string>

namespace chk {

base::Error CheckFrameSize(std::string_view what, uint64_t size) {
  if (size <= kMaxPayloadSize) return {};
  std::string text(what);
  text += " of ";
  text += std::to_string(size);
  text += " bytes exceeds the 65535-byte frame limit";
  return base::Error::New(std::move(text));
}

void PutFrameLength(std::span<uint8_t, kFrameHeaderSize> out, std::size_t size) {
  out[0] = static_cast<uint8_t>(size >> 8 & 0xFF);
  out[1] = static_cast<uint8_t>(size & 0xFF);
}

scan::SplitResult ScanMsg(std::span<const uint8_t> data, bool /*at_eof*/) {
  if (data.size() <= kFrameHeaderSize) return {};
  const std::size_t n = FrameLength(data[0], data[1]);
  if (data.size() - kFrameHeaderSize < n) return {};
  return {.advance = kFrameHeaderSize + n,
          .has_token = true,
          .token = data.subspan(kFrameHeaderSize, n),
          .final = true,
          .err = {}};
}

}  // namespace chk
