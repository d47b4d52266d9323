// Test-only: seeded random messages whose texts and lists sit around the varint
// limits of their length prefixes.
#ifndef CHK_INTERNAL_MSG_TEST_MESSAGES_H_
#define CHK_INTERNAL_MSG_TEST_MESSAGES_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "internal/msg/message.pb.h"

namespace msg::test {

class RandomMessages {
 public:
  explicit RandomMessages(uint64_t seed) : rng_(seed) {}

  // Any bytes; the length is mostly small, else near 127/128 or 16383/16384.
  std::string Text() {
    size_t len;
    const uint32_t pick = Below(100);
    if (pick < 70) {
      len = Below(24);
    } else if (pick < 92) {
      len = 125 + Below(5);
    } else {
      len = 16381 + Below(5);
    }
    std::string s(len, '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }

  // Named values mostly; also unnamed, negative and the 32-bit extremes.
  int32_t EnumNumber(int32_t named_count) {
    switch (Below(8)) {
      case 0:
        return -1 - static_cast<int32_t>(Below(1000));
      case 1:
        return Below(2) ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
      case 2:
        return named_count + static_cast<int32_t>(Below(300));
      default:
        return static_cast<int32_t>(Below(static_cast<uint32_t>(named_count)));
    }
  }

  msg::Header Header() {
    msg::Header h{Text(), Text()};
    // Sometimes an entry whose own encoding is 127 or 128 bytes long.
    if (Below(10) == 0) {
      h.Value.clear();
      h.Name.assign(123 + Below(2), 'n');
    }
    return h;
  }

  msg::SplashRedirect SplashRedirect() { return {Text(), Text()}; }

  std::vector<msg::Header> Headers() {
    std::vector<msg::Header> list(Below(5));
    for (msg::Header& h : list) h = Header();
    return list;
  }

  msg::Request Request() {
    msg::Request r;
    r.Ip = Text();
    r.Ua = Text();
    r.Url = Text();
    r.Uid = Text();
    r.Header = Headers();
    r.Captcha = Text();
    r.Host = Text();
    r.Locale = Text();
    return r;
  }

  // `named_enums` keeps status and action to the named values.
  msg::Response Response(bool named_enums = false) {
    msg::Response r;
    r.Ip = Text();
    r.Status =
        static_cast<Response_Status>(named_enums ? static_cast<int32_t>(Below(2)) : EnumNumber(2));
    r.Action = static_cast<Response_Action>(named_enums ? static_cast<int32_t>(Below(10))
                                                        : EnumNumber(10));
    r.Splashscreen = Text();
    if (Below(2)) r.Splashredirect = std::make_unique<msg::SplashRedirect>(SplashRedirect());
    r.RealIp = Text();
    r.Header = Headers();
    r.Captchapage = Text();
    return r;
  }

  // A uniform number in [0, n).
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  std::mt19937_64& Engine() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Generic access for typed tests.
template <class M>
M Random(RandomMessages& r);
template <>
inline Header Random<Header>(RandomMessages& r) {
  return r.Header();
}
template <>
inline SplashRedirect Random<SplashRedirect>(RandomMessages& r) {
  return r.SplashRedirect();
}
template <>
inline Request Random<Request>(RandomMessages& r) {
  return r.Request();
}
template <>
inline Response Random<Response>(RandomMessages& r) {
  return r.Response();
}

}  // namespace msg::test

#endif  // CHK_INTERNAL_MSG_TEST_MESSAGES_H_
