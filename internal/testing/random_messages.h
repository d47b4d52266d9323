// Test-only: seeded random messages, in one of two shapes. For the codec, texts of
// any bytes and lists that sit around the varint limits of their length
// prefixes, and enumeration numbers outside the named ones; for the text form and
// merging, short texts of the bytes that the text form treats differently
// (empty a third of the time) and named enumeration values only.
#ifndef CHK_INTERNAL_TESTING_RANDOM_MESSAGES_H_
#define CHK_INTERNAL_TESTING_RANDOM_MESSAGES_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msg/message.pb.h"

namespace testing_util {

class RandomMessages {
 public:
  enum class Shape {
    kWire,  // any bytes, lengths near 127/128 and 16383/16384, any enumeration number
    kText,  // short texts of syntax bytes, often empty; named enumeration values
  };

  explicit RandomMessages(uint64_t seed, Shape shape = Shape::kWire) : rng_(seed), shape_(shape) {}

  std::string Text() { return shape_ == Shape::kWire ? WireText() : SyntaxText(); }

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
    // For the codec, sometimes an entry whose own encoding is 127 or 128 bytes long.
    if (shape_ == Shape::kWire && Below(10) == 0) {
      h.Value.clear();
      h.Name.assign(123 + Below(2), 'n');
    }
    return h;
  }

  msg::SplashRedirect SplashRedirect() { return {Text(), Text()}; }

  std::vector<msg::Header> Headers() {
    std::vector<msg::Header> list(Below(shape_ == Shape::kWire ? 5 : 4));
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

  // `named_enums` keeps status and action to the named values (always so in the
  // text shape, where PASS comes up more often).
  msg::Response Response(bool named_enums = false) {
    msg::Response r;
    r.Ip = Text();
    if (shape_ == Shape::kText) {
      r.Status = static_cast<msg::Response_Status>(Below(2));
      r.Action = static_cast<msg::Response_Action>(Below(3) == 0 ? 0 : Below(10));
    } else {
      r.Status = static_cast<msg::Response_Status>(named_enums ? static_cast<int32_t>(Below(2))
                                                               : EnumNumber(2));
      r.Action = static_cast<msg::Response_Action>(named_enums ? static_cast<int32_t>(Below(10))
                                                               : EnumNumber(10));
    }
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
  // Any bytes; the length is mostly small, else near 127/128 or 16383/16384.
  std::string WireText() {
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

  // Empty a third of the time; otherwise short, from bytes that the text form
  // treats differently, and those that libprotobuf's text output uses as syntax.
  std::string SyntaxText() {
    if (Below(3) == 0) return "";
    static constexpr std::string_view kSpecial = "\"\\\n\r\t'<>{}: #";
    std::string s(Below(8) + 1, '\0');
    for (char& c : s) {
      switch (Below(4)) {
        case 0:
          c = kSpecial[Below(static_cast<uint32_t>(kSpecial.size()))];
          break;
        case 1:
          c = static_cast<char>(Below(256));
          break;
        default:
          c = static_cast<char>('a' + Below(26));
          break;
      }
    }
    return s;
  }

  std::mt19937_64 rng_;
  Shape shape_;
};

// Generic access for typed tests.
template <class M>
M Random(RandomMessages& r);
template <>
inline msg::Header Random<msg::Header>(RandomMessages& r) {
  return r.Header();
}
template <>
inline msg::SplashRedirect Random<msg::SplashRedirect>(RandomMessages& r) {
  return r.SplashRedirect();
}
template <>
inline msg::Request Random<msg::Request>(RandomMessages& r) {
  return r.Request();
}
template <>
inline msg::Response Random<msg::Response>(RandomMessages& r) {
  return r.Response();
}

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_RANDOM_MESSAGES_H_
