#include "internal/testing/cut_source.h"

#include <algorithm>
#include <cstring>

namespace testing_util {

CutSource::CutSource(std::span<const uint8_t> stream, std::vector<std::size_t> cuts,
                     const Options& options)
    : stream_(stream.begin(), stream.end()), cuts_(std::move(cuts)), options_(options) {}

CutSource::CutSource(std::string_view stream, std::vector<std::size_t> cuts, const Options& options)
    : stream_(stream.begin(), stream.end()), cuts_(std::move(cuts)), options_(options) {}

scan::ReadResult CutSource::Ending(std::size_t n) const {
  if (options_.end) return {.n = n, .eof = false, .err = options_.end};
  return {.n = n, .eof = true, .err = {}};
}

scan::ReadResult CutSource::Read(std::span<uint8_t> buf) {
  asked_.push_back(buf.size());
  std::size_t n = std::min(stream_.size() - pos_, buf.size());
  if (next_ < cuts_.size() || (options_.cycle && !cuts_.empty())) {
    const std::size_t cut = cuts_[next_++ % cuts_.size()];
    if (cut == 0) return {.n = 0, .eof = false, .err = {}};
    n = std::min(n, cut);
  }
  if (n == 0) return Ending(0);
  std::memcpy(buf.data(), stream_.data() + pos_, n);
  pos_ += n;
  if (options_.end_with_last_bytes && pos_ == stream_.size()) return Ending(n);
  return {.n = n, .eof = false, .err = {}};
}

}  // namespace testing_util
