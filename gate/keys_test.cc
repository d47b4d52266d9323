// The key table: each key named once, every value form parsed by one parser.
#include "gate/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gate/config.h"

namespace {

using gate::Apply;
using gate::CoreKeys;
using gate::FindKey;

TEST(Keys, NamesAreUniqueAndFollowTheRule) {
  std::set<std::string_view> names, c_keys;
  for (const gate::Key& k : CoreKeys()) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_TRUE(names.insert(k.name).second) << "a file name twice";
    ASSERT_FALSE(k.c_key.empty()) << "a core key the C interface cannot set";
    EXPECT_TRUE(c_keys.insert(k.c_key).second) << "a C key twice";
    // The C key is the file name's last part, or the section's singular and it.
    const std::string_view leaf = k.name.substr(k.name.rfind('.') + 1);
    EXPECT_TRUE(k.c_key == leaf || k.c_key.ends_with(std::string("_") + std::string(leaf)) ||
                k.name == "daemon_socket" || k.name == "exchange_timeout_ms")
        << k.c_key;
    EXPECT_EQ(FindKey(CoreKeys(), k.name), &k);
    EXPECT_EQ(FindKey(CoreKeys(), k.c_key), &k);
    EXPECT_TRUE(gate::Directive(k).starts_with("chk_"));
  }
  // The C keys older than the rule still name their keys.
  EXPECT_EQ(FindKey(CoreKeys(), "uid_arg")->name, "request.uid_query");
  EXPECT_EQ(FindKey(CoreKeys(), "daemon_header")->name, "answer.daemon_headers");
  EXPECT_EQ(FindKey(CoreKeys(), "colour"), nullptr);
  // "Real IP" is the incoming address alone: the daemon's realIp going out has
  // its own name, and the older ones still find it, marked old.
  for (const char* old_name : {"answer.real_ip_header", "real_ip_header"}) {
    bool old = false;
    const gate::Key* k = FindKey(CoreKeys(), old_name, &old);
    ASSERT_NE(k, nullptr) << old_name;
    EXPECT_EQ(k->name, "answer.daemon_ip_header");
    EXPECT_TRUE(old) << old_name;
  }
  bool old = true;
  FindKey(CoreKeys(), "answer.daemon_ip_header", &old);
  EXPECT_FALSE(old);
}

struct Case {
  const char* key;
  const char* value;
  const char* error;  // part of the error; nullptr: accepted
};

TEST(Keys, ApplyChecksEachValueAtItsKey) {
  const Case cases[] = {
      {"exchange_timeout_ms", "0", "want milliseconds, 1 to 60000"},
      {"exchange_timeout_ms", "60001", "want milliseconds, 1 to 60000"},
      {"exchange_timeout_ms", "60000", nullptr},
      {"exchange_timeout_ms", "5s", "\"5s\""},
      {"daemon_socket", "", "an empty path"},
      {"answer.closed_status", "200", "want a status 400-599"},
      {"answer.closed_status", "-1", "want a status 400-599"},
      {"answer.closed_status", "99999999999999999999", "want a status 400-599"},
      {"answer.redirect_status", "200", "want a redirect status 300-399"},
      {"answer.redirect_status", "307", nullptr},
      {"answer.fail_mode", "sometimes", "want open or closed, not \"sometimes\""},
      {"answer.actions", "DENNY deny", "DENNY"},
      {"answer.actions", "DENY", "want NAME BEHAVIOUR"},
      {"answer.actions", "DENY refuse",
       "want allow, deny, page, redirect or failure, not \"refuse\""},
      {"answer.actions", "DENY 429", nullptr},
      {"answer.actions", "unknown deny 451 nofollow", nullptr},
      {"request.trusted_networks", "10.0.0.0/33", "10.0.0.0/33"},
      {"request.trusted_networks", "unix:", nullptr},
      {"request.trust_loopback", "yes", "want on or off"},
      {"answer.daemon_ip_to", "sideways", "want upstream or visitor"},
      {"answer.page_content_type", "a\r\nb", "not a header value"},
      {"refusals.max_bytes", "-5", "want 0 to"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + " " + tc.value);
    gate::Config config = gate::DefaultConfig();
    std::string socket = "/s";
    std::chrono::milliseconds timeout{50};
    const gate::KeyTarget target{&config, &socket, &timeout, config.endpoints.data()};
    const gate::Key* key = FindKey(CoreKeys(), tc.key);
    ASSERT_NE(key, nullptr);
    const base::Error err = Apply(*key, tc.value, target);
    if (tc.error == nullptr) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(tc.error), std::string_view::npos) << err.Message();
    }
  }
}

TEST(Keys, ValuesLandWhereTheCoreReadsThem) {
  gate::Config config = gate::DefaultConfig();
  std::string socket;
  std::chrono::milliseconds timeout{50};
  const gate::KeyTarget target{&config, &socket, &timeout, config.endpoints.data()};
  const auto set = [&](std::string_view name, std::string_view value) {
    const gate::Key* key = FindKey(CoreKeys(), name);
    ASSERT_NE(key, nullptr) << name;
    const base::Error err = Apply(*key, value, target);
    EXPECT_FALSE(err) << name << ": " << err.Message();
  };
  set("socket", "/run/d.sock");
  set("timeout_ms", "80");
  set("redirect_status", "303");
  const gate::Key* to = FindKey(CoreKeys(), "daemon_ip_to");
  gate::ClearList(*to, target);
  set("daemon_ip_to", "visitor");
  set("address_headers", "X-Real-IP");
  set("action", "SPLASH deny 429");
  set("action", "SPLASH nofollow");  // keeps what the first one set
  EXPECT_EQ(socket, "/run/d.sock");
  EXPECT_EQ(timeout.count(), 80);
  EXPECT_EQ(config.answer.redirect_status, 303);
  EXPECT_FALSE(config.answer.real_ip_to.on_allow);
  EXPECT_TRUE(config.answer.real_ip_to.on_block);
  EXPECT_EQ(config.endpoints[0].address_headers.back(), "X-Real-IP");
  int32_t splash = 0;
  ASSERT_FALSE(gate::ParseAction("SPLASH", &splash));
  const gate::ActionRule& rule = config.answer.actions.Find(splash);
  EXPECT_EQ(rule.behaviour, gate::Behaviour::kDeny);
  EXPECT_EQ(rule.status, 429);
  EXPECT_FALSE(rule.follow_redirect);
}

}  // namespace

namespace {

// The module's family asks no path and replays nothing: the rules of the
// proxies' endpoints and of the replay store are not its to meet.
TEST(ModuleFamily, NoEndpointOrStoreRuleDecidesWhatItAccepts) {
  gate::Config config = gate::DefaultConfig();
  config.endpoints = {gate::DefaultEndpoint(gate::Family::kModule)};
  config.store.keep = std::chrono::milliseconds(0);
  config.store.max_bytes = 0;
  const base::Error err = gate::Validate(config);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(gate::FamilyName(gate::Family::kModule), "module");
  // The same under the nginx family would be refused.
  config.endpoints = {gate::DefaultEndpoint(gate::Family::kNginx)};
  EXPECT_TRUE(gate::Validate(config));
}

}  // namespace
