// A byte stream played to the token reader in pieces, the way a socket may hand
// it over: the reader must give the same outcome however the stream is cut.
#ifndef CHK_INTERNAL_TESTING_CUT_SOURCE_H_
#define CHK_INTERNAL_TESTING_CUT_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/scan/scan.h"

namespace testing_util {

// Each read gives the stream's next bytes, at most as many as the next cut says
// and as fit the buffer; a cut of 0 is a read that gives nothing, also after the
// last byte. Once the cuts run out the reads take what fits (or, with `cycle`,
// the cuts start again). When the stream is used up the next read ends it.
class CutSource final : public scan::Source {
 public:
  struct Options {
    bool cycle = false;                // repeat the cuts
    base::Error end;                   // end in this read error instead of end of input
    bool end_with_last_bytes = false;  // the read that gives the last bytes also ends the stream
  };

  CutSource(std::span<const uint8_t> stream, std::vector<std::size_t> cuts, const Options& options);
  explicit CutSource(std::span<const uint8_t> stream, std::vector<std::size_t> cuts = {})
      : CutSource(stream, std::move(cuts), Options{}) {}
  CutSource(std::string_view stream, std::vector<std::size_t> cuts, const Options& options);
  explicit CutSource(std::string_view stream, std::vector<std::size_t> cuts = {})
      : CutSource(stream, std::move(cuts), Options{}) {}

  scan::ReadResult Read(std::span<uint8_t> buf) override;

  // The room offered to each read so far, in order.
  const std::vector<std::size_t>& Asked() const { return asked_; }

 private:
  scan::ReadResult Ending(std::size_t n) const;

  std::vector<uint8_t> stream_;
  std::vector<std::size_t> cuts_;
  Options options_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  std::vector<std::size_t> asked_;
};

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_CUT_SOURCE_H_
