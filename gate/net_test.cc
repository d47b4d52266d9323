#include "gate/net.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace gate {
namespace {

TEST(ParseIp, Forms) {
  struct Case {
    std::string_view text;
    bool ok;
    bool v4;
  };
  const Case cases[] = {
      {"192.0.2.1", true, true},
      {"0.0.0.0", true, true},
      {"2001:db8::1", true, false},
      {"::1", true, false},
      {"::ffff:192.0.2.1", true, true},  // mapped: matched as IPv4
      {"", false, false},
      {"192.0.2", false, false},
      {"192.0.2.256", false, false},
      {"192.0.2.1 ", false, false},
      {"[2001:db8::1]", false, false},
      {"192.0.2.1:80", false, false},
      {"fe80::1%eth0", false, false},
      {"unknown", false, false},
      {"1234567890123456789012345678901234567890123456789", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<IpAddress> ip = ParseIp(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (ip) {
      EXPECT_EQ(ip->v4, c.v4);
    }
  }
  EXPECT_EQ(ParseIp("::ffff:192.0.2.1"), ParseIp("192.0.2.1"));
}

TEST(AddressPart, StripsPortsAndBrackets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.1", "192.0.2.1"},           {"192.0.2.1:8080", "192.0.2.1"},
      {"2001:db8::1", "2001:db8::1"},       {"[2001:db8::1]", "2001:db8::1"},
      {"[2001:db8::1]:443", "2001:db8::1"}, {"[2001:db8::1]x", "[2001:db8::1]x"},
      {"[2001:db8::1", "[2001:db8::1"},     {"unknown", "unknown"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(AddressPart(in), want);
  }
}

TEST(ParseNetwork, AcceptsAndRefuses) {
  struct Case {
    std::string_view text;
    std::string_view error;  // a part of the message; empty: accepted
  };
  const Case cases[] = {
      {"10.0.0.0/8", ""},
      {"192.0.2.7", ""},
      {"0.0.0.0/0", ""},
      {"2001:db8::/32", ""},
      {"::/0", ""},
      {"10.0.0.1/8", "bits set past the prefix"},
      {"2001:db8::1/32", "bits set past the prefix"},
      {"10.0.0.0/33", "prefix length must be 0 to 32"},
      {"::/129", "prefix length must be 0 to 128"},
      {"10.0.0.0/", "prefix length"},
      {"10.0.0.0/8x", "prefix length"},
      {"10.0.0.0/-1", "prefix length"},
      {"ten/8", "not an IP address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Network net;
    const base::Error err = ParseNetwork(c.text, &net);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string_view::npos) << err.Message();
    }
  }
}

TEST(Contains, PrefixBoundaries) {
  struct Case {
    std::string_view net;
    std::string_view ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.0.2.128/25", "192.0.2.128", true},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.6", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // families never meet
      {"::/0", "192.0.2.1", false},
      {"::/0", "::ffff:192.0.2.1", false},  // mapped counts as IPv4
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.net << " " << c.ip);
    Network net;
    ASSERT_FALSE(ParseNetwork(c.net, &net));
    const std::optional<IpAddress> ip = ParseIp(c.ip);
    ASSERT_TRUE(ip);
    EXPECT_EQ(Contains(net, *ip), c.in);
  }
}

TEST(IsLoopback, V4AndV6) {
  EXPECT_TRUE(IsLoopback(*ParseIp("127.0.0.1")));
  EXPECT_TRUE(IsLoopback(*ParseIp("127.9.8.7")));
  EXPECT_TRUE(IsLoopback(*ParseIp("::1")));
  EXPECT_TRUE(IsLoopback(*ParseIp("::ffff:127.0.0.1")));
  EXPECT_FALSE(IsLoopback(*ParseIp("128.0.0.1")));
  EXPECT_FALSE(IsLoopback(*ParseIp("::2")));
  EXPECT_FALSE(IsLoopback(*ParseIp("1::1")));
}

}  // namespace
}  // namespace gate
