// UnmarshalReuse: differential against Reset + Unmarshal over random and
// malformed inputs, with one message carried through inputs of every shape,
// and the storage it keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/msg/reuse_check.h"
#include "internal/testing/hex.h"
#include "internal/testing/random_messages.h"

namespace msg {
namespace {

using Bytes = std::vector<uint8_t>;
using test::ReuseMismatch;
using testing_util::FromHex;

template <class M>
class Reuse : public ::testing::Test {};

using MessageTypes = ::testing::Types<Header, Request, SplashRedirect, Response>;
TYPED_TEST_SUITE(Reuse, MessageTypes);

// Encodings of seeded random messages and, from each, inputs that fail at
// every kind of place: cut off, one byte replaced, and glued to the next
// message (a merge inside one input). One message decodes all of them in turn,
// so each input meets what the one before left, a failure's state included.
TYPED_TEST(Reuse, RandomAndMalformedInputsInOneMessage) {
  testing_util::RandomMessages random(0x5eed0003);
  TypeParam reused;
  Bytes previous;
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    auto [bytes, err] = testing_util::Random<TypeParam>(random).Marshal();
    ASSERT_FALSE(err);
    std::vector<Bytes> inputs = {bytes};
    if (!bytes.empty()) {
      inputs.emplace_back(bytes.begin(),
                          bytes.begin() + random.Below(static_cast<uint32_t>(bytes.size())));
      Bytes changed = bytes;
      changed[random.Below(static_cast<uint32_t>(changed.size()))] =
          static_cast<uint8_t>(random.Below(256));
      inputs.push_back(changed);
    }
    Bytes glued = previous;
    glued.insert(glued.end(), bytes.begin(), bytes.end());
    inputs.push_back(glued);
    inputs.push_back(bytes);  // the same shape again
    for (size_t k = 0; k < inputs.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(ReuseMismatch(reused, inputs[k]), "");
    }
    previous = bytes;
  }
}

TYPED_TEST(Reuse, EveryCutOfOneEncoding) {
  testing_util::RandomMessages random(0x5eed0004);
  TypeParam full = testing_util::Random<TypeParam>(random);
  auto [bytes, err] = full.Marshal();
  ASSERT_FALSE(err);
  TypeParam reused = full;
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(ReuseMismatch(reused, std::span(bytes).first(cut)), "");
    ASSERT_EQ(ReuseMismatch(reused, bytes), "");
  }
}

Bytes Encode(const Response& r) {
  auto [bytes, err] = r.Marshal();
  EXPECT_FALSE(err);
  return bytes;
}

Response Answer(size_t headers, bool redirect) {
  Response r;
  r.Ip = "203.0.113.195";
  r.Action = Response_Action::SPLASH;
  r.Splashscreen = std::string(180, 's');
  if (redirect) {
    r.Splashredirect = std::make_unique<SplashRedirect>(
        SplashRedirect{std::string(110, 'l'), std::string(90, 'c')});
  }
  for (size_t i = 0; i < headers; ++i) {
    r.Header.push_back({"Content-Security-Policy", std::string(40, static_cast<char>('a' + i))});
  }
  return r;
}

// The answers a daemon's caller meets one after another, each into the message
// the one before filled, failures in the middle of a field included.
TEST(ReuseResponse, ShapesInSequence) {
  const std::string required = "0a 00 10 00 ";
  const struct {
    std::string name;
    Bytes input;
  } steps[] = {
      {"20 headers and a redirect", Encode(Answer(20, true))},
      {"the same again", Encode(Answer(20, true))},
      {"fewer headers, no redirect", Encode(Answer(3, false))},
      {"more headers, a redirect again", Encode(Answer(25, true))},
      {"fails inside the second header", FromHex(required + "3a 03 0a 01 61 3a 05 0a 01 62 12 05")},
      {"fails inside the redirect", FromHex(required + "2a 03 12 01 63")},
      {"two redirects merge", FromHex(required + "2a 06 0a 01 61 12 01 62 2a 03 0a 01 63")},
      {"a text cut off after the enums", FromHex("0a 01 61 10 01 18 02 22 05 61 62")},
      {"an empty header entry", FromHex(required + "3a 00")},
      {"required ip missing", FromHex("10 01 18 02 3a 03 0a 01 6e 2a 06 0a 01 61 12 01 62")},
      {"nothing", {}},
      {"20 headers and a redirect once more", Encode(Answer(20, true))},
  };
  Response reused;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(ReuseMismatch(reused, step.input), "");
  }
}

TEST(ReuseRequest, ShapesInSequence) {
  const std::string all = "0a 01 69 12 01 75 1a 01 72 22 01 64 32 01 63 3a 01 68";
  const struct {
    std::string name;
    std::string hex;
  } steps[] = {
      {"three headers and a locale",
       all + " 2a 06 0a 01 61 12 01 62 2a 03 0a 01 63 2a 03 0a 01 64 42 02 65 6e"},
      {"one header, no locale", all + " 2a 06 0a 01 61 12 01 62"},
      {"fails inside the first header", all + " 2a 05 0a 01 61 12 05"},
      {"ua missing", "0a 00 1a 00 22 00 32 00 3a 00 2a 03 0a 01 61"},
      {"two headers", all + " 2a 03 0a 01 61 2a 06 0a 01 62 12 01 63"},
  };
  Request reused;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(ReuseMismatch(reused, FromHex(step.hex)), "");
  }
}

// What "keeps the storage" means: a second decode of the same shape writes into
// the very buffers of the first; entries past the new count go, the others stay
// where they are.
TEST(ReuseResponse, KeepsStorage) {
  Response m;
  const Bytes twenty = Encode(Answer(20, true));
  ASSERT_FALSE(m.UnmarshalReuse(twenty));
  const Header* list = m.Header.data();
  const char* value7 = m.Header[7].Value.data();
  const char* splash = m.Splashscreen.data();
  const SplashRedirect* redirect = m.Splashredirect.get();
  const char* location = m.Splashredirect->Location.data();

  ASSERT_FALSE(m.UnmarshalReuse(twenty));
  EXPECT_EQ(m.Header.data(), list);
  EXPECT_EQ(m.Header[7].Value.data(), value7);
  EXPECT_EQ(m.Splashscreen.data(), splash);
  EXPECT_EQ(m.Splashredirect.get(), redirect);
  EXPECT_EQ(m.Splashredirect->Location.data(), location);

  // Fewer entries: the first ones keep their texts' storage, and shorter
  // texts are written over the longer ones in place.
  Response shorter = Answer(8, true);
  shorter.Header[7].Value = "short";
  shorter.Splashscreen = "tiny";
  ASSERT_FALSE(m.UnmarshalReuse(Encode(shorter)));
  EXPECT_EQ(m.Header.size(), 8u);
  EXPECT_EQ(m.Header.data(), list);
  EXPECT_EQ(m.Header[7].Value.data(), value7);
  EXPECT_EQ(m.Header[7].Value, "short");
  EXPECT_EQ(m.Splashscreen.data(), splash);
  EXPECT_EQ(m, shorter);

  // An answer without a redirect leaves none, as Reset does.
  ASSERT_FALSE(m.UnmarshalReuse(Encode(Answer(1, false))));
  EXPECT_FALSE(m.Splashredirect);
}

TEST(ReuseRequest, KeepsStorage) {
  Request m;
  m.Ip = "198.51.100.7";
  m.Ua = std::string(70, 'u');
  m.Header = {{"Accept-Language", std::string(30, 'v')}, {"Cookie", std::string(40, 'w')}};
  auto [bytes, err] = m.Marshal();
  ASSERT_FALSE(err);
  Request reused;
  ASSERT_FALSE(reused.UnmarshalReuse(bytes));
  const char* ua = reused.Ua.data();
  const char* cookie = reused.Header[1].Value.data();
  ASSERT_FALSE(reused.UnmarshalReuse(bytes));
  EXPECT_EQ(reused.Ua.data(), ua);
  EXPECT_EQ(reused.Header[1].Value.data(), cookie);
  EXPECT_EQ(reused, m);
}

}  // namespace
}  // namespace msg
