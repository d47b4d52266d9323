// The token reader with ScanMsg over a stream cut into pieces: however the
// stream is cut, the outcome (the payload, or the error, or plain end of input)
// is the one of the whole stream read at once, and ScanMsg's token is exactly
// the payload its length field announces.
//
// Input: byte 0 gives the number k (0..15) of piece sizes that follow; byte 1
// chooses the buffer maximum (0: the command's 65536, else 16 times its value);
// then k bytes of piece sizes (a piece of 0 bytes is an empty read), then the
// stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "internal/frame/frame.h"
#include "internal/scan/scan.h"

namespace {

class Pieces final : public scan::Source {
 public:
  Pieces(std::span<const uint8_t> stream, std::span<const uint8_t> sizes)
      : stream_(stream), sizes_(sizes) {}
  scan::ReadResult Read(std::span<uint8_t> buf) override {
    if (pos_ == stream_.size()) return {.n = 0, .eof = true, .err = {}};
    std::size_t n = stream_.size() - pos_;
    if (!sizes_.empty()) n = std::min<std::size_t>(n, sizes_[next_++ % sizes_.size()]);
    n = std::min(n, buf.size());
    std::memcpy(buf.data(), stream_.data() + pos_, n);
    pos_ += n;
    return {.n = n, .eof = false, .err = {}};
  }

 private:
  std::span<const uint8_t> stream_;
  std::span<const uint8_t> sizes_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

struct Outcome {
  bool token = false;
  std::vector<uint8_t> payload;
  std::string err;
  bool operator==(const Outcome&) const = default;
};

Outcome Take(scan::Source& src, std::size_t max) {
  scan::Scanner s(src, frame::ScanMsg, max);
  Outcome o;
  if (s.Scan()) {
    o.token = true;
    o.payload.assign(s.Token().begin(), s.Token().end());
    if (s.Scan()) std::abort();  // the first frame is final
  }
  o.err = std::string(s.Err().Message());
  if (s.BufferSize() > max) std::abort();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t k = data[0] % 16;
  const std::size_t max = data[1] == 0 ? frame::kMaxAnswerSize : std::size_t{data[1]} * 16;
  if (size < 2 + k) return 0;
  const std::span<const uint8_t> sizes(data + 2, k);
  const std::span<const uint8_t> stream(data + 2 + k, size - 2 - k);

  // ScanMsg on its own.
  for (bool at_eof : {false, true}) {
    scan::SplitResult r = frame::ScanMsg(stream, at_eof);
    if (r.err) std::abort();
    if (r.has_token) {
      const std::size_t n = frame::FrameLength(stream[0], stream[1]);
      if (!r.final || r.advance != 2 + n || r.token.data() != stream.data() + 2 ||
          r.token.size() != n || stream.size() <= 2) {
        std::abort();
      }
    } else if (r.advance != 0 || (stream.size() > 2 &&
                                  stream.size() >= 2 + frame::FrameLength(stream[0], stream[1]))) {
      std::abort();
    }
  }

  Pieces whole(stream, {});
  const Outcome want = Take(whole, max);
  // An empty read returns nothing without an error; more than 100 in a row
  // stop the reader, so only cut-ups without long runs of them must agree.
  bool all_empty = !sizes.empty();
  for (uint8_t s : sizes) all_empty = all_empty && s == 0;
  if (all_empty) return 0;
  Pieces cut(stream, sizes);
  if (!(Take(cut, max) == want)) std::abort();
  return 0;
}
