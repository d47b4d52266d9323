// Unmarshal of Response, and of SplashRedirect on its own: no crash, no
// sanitizer report, and the round-trip property of roundtrip_check.h.
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/msg/fuzz/roundtrip_check.h"
#include "internal/msg/message.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  msg::fuzz::CheckRoundTrip<msg::Response>(input);
  msg::fuzz::CheckRoundTrip<msg::SplashRedirect>(input);
  return 0;
}
