// The configuration file and the command line's keys onto a ServerConfig.
#include "cmd/chk-gate/config_file.h"

#include <chk/gate.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gate/config.h"
#include "gate/keys.h"
#include "internal/testing/temp_dir.h"

namespace {

using gatesrv::ApplyConfigText;
using gatesrv::ApplyOption;
using gatesrv::ServerConfig;

// One text exercises each shape a key can take: a top-level value, a section, an inline table
// under a section and a repeated [[endpoint]] table. It is applied to a default ServerConfig, so
// an expectation proves either that the text overwrote a default or that a key it left out was not
// touched.
TEST(ApplyConfigText, SetsEveryKindOfKeyAndKeepsTheRest) {
  ServerConfig c;
  const base::Error err = ApplyConfigText(R"(
listen = ["unix:/run/chk-gate/gate.sock", "127.0.0.1:9000"]
daemon_socket = "/run/d.sock"
exchange_timeout_ms = 80
threads = 3
unix_mode = 0o666
request_bytes_limit = 67108864
ops_idle_timeout_ms = 2000

[request]
trusted_networks = ["10.0.0.0/8", "2001:db8::/32"]
forward_headers = ["Referer"]

[answer]
fail_mode = "closed"
closed_status = 502
daemon_headers = ["X-Score", "X-Tag=X-Chk-Tag"]
daemon_headers_to = ["upstream"]

[answer.actions]
SPLASH = { behaviour = "deny", status = 429 }
12 = { behaviour = "allow" }
unknown = { behaviour = "deny", status = 451 }

[cache]
ttl_ms = 1000
stale_age_ms = 60000
actions = ["PASS", "DENY"]

[[endpoint]]
family = "nginx"
path = "/check"

[[endpoint]]
family = "envoy"
path = "/ext"
)",
                                          "test.toml", &c);
  // An Error converts to true when it carries a failure, so success is asserted as false. The
  // ASSERT form stops here, since after a refused text the values below would mean nothing.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.listen.size(), 2u);
  EXPECT_EQ(c.listen[0], "unix:/run/chk-gate/gate.sock");
  EXPECT_EQ(c.daemon_socket, "/run/d.sock");
  EXPECT_EQ(c.exchange_timeout.count(), 80);
  EXPECT_EQ(c.threads, 3u);
  // TOML's 0o666 and C++'s 0666 are the same number, 438 in decimal.
  EXPECT_EQ(c.unix_mode, 0666u);
  EXPECT_EQ(c.request_bytes_limit, std::size_t{64} << 20);
  EXPECT_EQ(c.ops_idle_timeout.count(), 2000);
  EXPECT_EQ(c.ops_listen, "127.0.0.1:8182") << "a key not given keeps its default";
  EXPECT_EQ(c.core.request.trusted_networks.size(), 2u);
  EXPECT_EQ(c.core.answer.failure.mode, gate::FailMode::kClosed);
  EXPECT_EQ(c.core.answer.failure.closed_status, 502);
  ASSERT_EQ(c.core.answer.daemon_headers.size(), 2u);
  // The entry "X-Tag=X-Chk-Tag" is split at its equals sign, and the right side becomes the name
  // the header is passed on under.
  EXPECT_EQ(c.core.answer.daemon_headers[1].as, "X-Chk-Tag");
  // The list names only "upstream", so the part that "visitor" turns on, on_block, must be off.
  EXPECT_FALSE(c.core.answer.daemon_headers_to.on_block);
  // The table is keyed by name in the file but looked up by number: SPLASH is found as 1, and the
  // bare key 12 as itself. The word unknown is no action of its own and fills a separate member,
  // which is read without Find.
  EXPECT_EQ(c.core.answer.actions.Find(1).status, 429);
  EXPECT_EQ(c.core.answer.actions.Find(1).behaviour, gate::Behaviour::kDeny);
  EXPECT_EQ(c.core.answer.actions.Find(12).behaviour, gate::Behaviour::kAllow);
  EXPECT_EQ(c.core.answer.actions.unknown.status, 451);
  // Names become numbers in the order given: PASS is 0 and DENY is 2.
  EXPECT_EQ(c.core.cache.actions, (std::vector<int32_t>{0, 2}));
  ASSERT_EQ(c.core.endpoints.size(), 2u) << "endpoints given replace the defaults";
  EXPECT_EQ(c.core.endpoints[0].path, "/check");
  EXPECT_EQ(c.core.endpoints[0].replay_path, "/verdict") << "the family's defaults fill in";
  EXPECT_EQ(c.core.endpoints[1].family, gate::Family::kEnvoy);
  // Applying a text and validating the result are separate steps, so a text whose keys are each
  // accepted must still pass the check of the whole.
  EXPECT_FALSE(gatesrv::Validate(c)) << gatesrv::Validate(c).Message();
}

TEST(ApplyConfigText, RefusesWhatWouldBeSilentlyIgnoredOrWrong) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // a part of the error text
  };
  const Case cases[] = {
      {"syntax", "listen = [", "bad.toml:"},
      {"unknown key", "listn = []", "listn: unknown key"},
      {"unknown section key", "[answer]\nfail = \"open\"", "answer.fail: unknown key"},
      {"type", "threads = \"4\"", "threads: want an integer"},
      {"range", "threads = 5000", "threads: want 0 to 1024"},
      {"fail mode", "[answer]\nfail_mode = \"maybe\"", "want open or closed"},
      {"action name", "[answer.actions]\nSPLAT = { behaviour = \"deny\" }", "answer.actions.SPLAT"},
      {"behaviour", "[answer.actions]\nDENY = { behaviour = \"drop\" }", "want allow, deny"},
      {"network", "[request]\ntrusted_networks = [\"10.0.0.1/8\"]", "request.trusted_networks"},
      {"endpoint family", "[[endpoint]]\nfamily = \"apache\"", "endpoint[0].family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh config for each case keeps whatever a refused text had already set out of the next
    // one.
    ServerConfig config;
    const base::Error err = ApplyConfigText(c.text, "bad.toml", &config);
    // An ASSERT in this loop ends the whole test, not just the case, so the cases after a text
    // that is wrongly accepted do not run. The trace above names the case.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string_view::npos) << err.Message();
  }
}

TEST(ApplyConfigText, OverloadStatusesAndTheRefusalMemory) {
  ServerConfig c;
  EXPECT_TRUE(c.core.refusals.enabled()) << "the refusal memory is on by default";
  const base::Error err = ApplyConfigText(R"(
[answer]
overload_status = 507
envoy_overload_status = 420

[refusals]
age_ms = 30000
max_bytes = 65536
)",
                                          "test.toml", &c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.core.answer.failure.overload_status, 507);
  EXPECT_EQ(c.core.answer.failure.envoy_overload_status, 420);
  EXPECT_EQ(c.core.refusals.age.count(), 30000);
  EXPECT_EQ(c.core.refusals.max_bytes, 65536u);
  EXPECT_FALSE(gatesrv::Validate(c)) << gatesrv::Validate(c).Message();

  // This goes onto the same config, which keeps max_bytes at 65536 from the first text. The age of
  // 0 therefore turns the memory off by itself, whatever its size.
  ASSERT_FALSE(ApplyConfigText("[refusals]\nage_ms = 0\n", "off.toml", &c));
  EXPECT_FALSE(c.core.refusals.enabled()) << "an age of 0 turns it off";

  struct Bad {
    const char* text;
    const char* want;
  };
  // A key is known only within its section, so keep_ms is refused here although the store section
  // has a key of that name.
  const Bad bad[] = {
      {"[refusals]\nkeep_ms = 1", "refusals.keep_ms: unknown key"},
      {"[refusals]\nage_ms = -1", "refusals.age_ms"},
      {"[answer]\noverload_status = 99", "answer.overload_status"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    ServerConfig config;
    const base::Error e = ApplyConfigText(b.text, "bad.toml", &config);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find(b.want), std::string_view::npos) << e.Message();
  }
  // A 2xx or 3xx (or a 5xx at Envoy) would not refuse: refused at its key or
  // by the check of the whole.
  for (const char* text :
       {"[answer]\noverload_status = 204", "[answer]\noverload_status = 302",
        "[answer]\nenvoy_overload_status = 503", "[answer]\nenvoy_overload_status = 200"}) {
    SCOPED_TRACE(text);
    ServerConfig config;
    // The order matters: the text is applied first, and only when that succeeds does Validate look
    // at the config it filled. Either refusal passes, so a check may move from one to the other
    // without breaking this test.
    EXPECT_TRUE(ApplyConfigText(text, "t.toml", &config) || gatesrv::Validate(config));
  }
}

// The calls share one config, as several options on one command line would, and each changes only
// its own key.
TEST(ApplyOption, TakesTheFilesKeysInTheirTypes) {
  ServerConfig c;
  ASSERT_FALSE(ApplyOption("listen", "127.0.0.1:1,unix:/tmp/g.sock", &c));
  // The value is split at the comma, and the two parts replace the default listeners rather than
  // being added to them.
  EXPECT_EQ(c.listen, (std::vector<std::string>{"127.0.0.1:1", "unix:/tmp/g.sock"}));
  ASSERT_FALSE(ApplyOption("exchange_timeout_ms", "75", &c));
  EXPECT_EQ(c.exchange_timeout.count(), 75);
  ASSERT_FALSE(ApplyOption("answer.fail_mode", "closed", &c));
  EXPECT_EQ(c.core.answer.failure.mode, gate::FailMode::kClosed);
  // A text with TOML's own quotes and escapes stays a text.
  ASSERT_FALSE(ApplyOption("daemon_socket", R"(/tmp/a "b"\c)", &c));
  // The value would end early or change if it were put between TOML quotes as it stands, so quotes
  // and backslashes must come through unaltered.
  EXPECT_EQ(c.daemon_socket, R"(/tmp/a "b"\c)");
  EXPECT_TRUE(ApplyOption("threads", "many", &c));
}

TEST(Validate, RefusesServerKeysThatCannotWork) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*tweak)(ServerConfig&);
  };
  // Each tweak spoils one thing in a default config. The case for the ops listener needs the
  // defaults to hold at least one verdict listener, as it copies listen[0]. A request_bytes_limit
  // equal to header_limit is already too small. The status 403 lies within the 400-599 that the
  // key's own error asks for, yet Validate refuses it.
  const Case cases[] = {
      {"no listener", [](ServerConfig& c) { c.listen.clear(); }},
      {"bad listener", [](ServerConfig& c) { c.listen = {"localhost"}; }},
      {"ops on a verdict listener", [](ServerConfig& c) { c.ops_listen = c.listen[0]; }},
      {"zero timeout", [](ServerConfig& c) { c.exchange_timeout = std::chrono::milliseconds(0); }},
      {"header limit below a proxy's", [](ServerConfig& c) { c.header_limit = 4096; }},
      {"request bytes below one request's",
       [](ServerConfig& c) { c.request_bytes_limit = c.header_limit; }},
      {"zero ops idle timeout",
       [](ServerConfig& c) { c.ops_idle_timeout = std::chrono::milliseconds(0); }},
      {"core", [](ServerConfig& c) { c.core.answer.failure.closed_status = 403; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig config;
    c.tweak(config);
    EXPECT_TRUE(gatesrv::Validate(config));
  }
  // The untouched defaults must pass, or the refusals above would prove nothing about the tweaks.
  EXPECT_FALSE(gatesrv::Validate(ServerConfig{}));
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty string instead of an error, so the caller has to
// check for that.
std::string ReadSource(const std::string& path) {
  std::ifstream in(std::string(CHK_SOURCE_DIR) + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's value of a key for the test below, in the key's type.
std::string TomlValue(const gate::Key& key) {
  switch (key.type) {
    case gate::KeyType::kString:
      // The fail mode accepts only its own words, so the path used for the other strings would be
      // refused.
      return key.name == "answer.fail_mode" ? "\"closed\"" : "\"/x\"";
    case gate::KeyType::kBool:
      return "true";
    case gate::KeyType::kInt:
    case gate::KeyType::kMillis:
      // Picks a bound that is in range and avoids 0 where the lower bound allows it: a key of 1 to
      // 60000 gets 1, and a key of 0 to 1024 gets 1024.
      return std::to_string(key.lo > 0 ? key.lo : key.hi);
    case gate::KeyType::kList:
      // A list whose name ends in _to accepts only upstream and visitor; an empty list will do for
      // the others.
      return key.name.ends_with("_to") ? "[\"visitor\"]" : "[]";
    case gate::KeyType::kRule:
      return "{ DENY = { status = 429 } }";
  }
  return "";
}

// The C form of the same value.
std::string CValue(const gate::Key& key) {
  switch (key.type) {
    case gate::KeyType::kString:
      return key.name == "answer.fail_mode" ? "closed" : "/x";
    case gate::KeyType::kBool:
      return "on";
    case gate::KeyType::kInt:
    case gate::KeyType::kMillis:
      return std::to_string(key.lo > 0 ? key.lo : key.hi);
    case gate::KeyType::kList:
      if (key.name == "cache.actions") return "DENY";
      // One text serves all the remaining lists, so a new list key that refuses a network needs a
      // branch of its own, as cache.actions has.
      return key.name.ends_with("_to") ? "visitor" : "10.0.0.0/8";
    case gate::KeyType::kRule:
      return "DENY 429";
  }
  return "";
}

// Every key of the core is documented in both manual pages (its file key and
// directive side by side), shown in both examples and accepted by both front
// ends; every gateway key is documented in chk-gate.toml(5) and its example.
TEST(KeyTable, EveryKeyIsDocumentedShownAndAccepted) {
  const std::string gate_page = ReadSource("docs/chk-gate.toml.5");
  const std::string module_page = ReadSource("docs/ngx_http_chk_module.5");
  const std::string gate_example = ReadSource("cmd/chk-gate/chk-gate.toml.example");
  const std::string module_example = ReadSource("ngx_http_chk_module/examples/chk-site.conf");
  // Stops at once when a page or example could not be read, instead of failing again for every
  // key.
  ASSERT_FALSE(gate_page.empty() || module_page.empty() || gate_example.empty() ||
               module_example.empty());
  const auto leaf = [](std::string_view name) {
    // For a top-level name rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // "answer.fail_mode" gives "fail_mode".
    return std::string(name.substr(name.rfind('.') + 1));
  };
  // A line that names both: the manual pages' table of names.
  const auto side_by_side = [](const std::string& page, std::string_view a, std::string_view b) {
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      // Splits the line at white space so that names match as whole words: a key that is only the
      // start of a longer one does not count.
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      if (std::find(w.begin(), w.end(), a) != w.end() &&
          std::find(w.begin(), w.end(), b) != w.end())
        return true;
    }
    return false;
  };
  for (const gate::Key& key : gate::CoreKeys()) {
    SCOPED_TRACE(std::string(key.name));
    const std::string directive = gate::Directive(key);
    EXPECT_TRUE(side_by_side(gate_page, key.name, directive)) << "chk-gate.toml(5)";
    EXPECT_TRUE(side_by_side(module_page, key.name, directive)) << "ngx_http_chk_module(5)";
    // The " =" asks for an assignment, not a mention in prose. Only the last part of the name is
    // searched for, so the section it stands in is not checked.
    EXPECT_NE(gate_example.find(leaf(key.name) + " ="), std::string::npos) << "toml example";
    EXPECT_NE(module_example.find(directive + " "), std::string::npos) << "module example";

    // The file takes it in its section (an endpoint's in an [[endpoint]]).
    const std::size_t dot = key.name.rfind('.');
    std::string text;
    if (key.name.starts_with("endpoint.")) {
      text = "[[endpoint]]\nfamily = \"nginx\"\n";
    } else if (key.name.starts_with("answer.actions")) {
      text = "[answer]\n";
    } else if (dot != std::string_view::npos) {
      // For cache.actions this gives "[cache]", and the line added below makes it "[cache]"
      // followed by "actions = []". A key without a dot gets no header, as it belongs to the top
      // level.
      text = "[" + std::string(key.name.substr(0, dot)) + "]\n";
    }
    text += leaf(key.name) + " = " + TomlValue(key) + "\n";
    ServerConfig config;
    const base::Error err = ApplyConfigText(text, "keys.toml", &config);
    EXPECT_FALSE(err) << text << err.Message();

    // And so does the C interface, under its C key.
    chk_gate_config* c = chk_gate_config_new();
    ASSERT_NE(c, nullptr);
    const std::string value = CValue(key);
    // The key and value go in with their lengths. EXPECT rather than ASSERT lets a refused key
    // reach the free below, so the config is not leaked.
    EXPECT_EQ(
        chk_gate_config_set(c, key.c_key.data(), key.c_key.size(), value.data(), value.size()),
        CHK_OK)
        << key.c_key << " " << value;
    chk_gate_config_free(c);
  }
  for (const std::string_view name : gatesrv::GatewayKeys()) {
    SCOPED_TRACE(std::string(name));
    // FindKey gives null for a name that is not in the table. The two tables must stay apart, so a
    // key moved to the core has to leave the gateway's list.
    EXPECT_EQ(gate::FindKey(gate::CoreKeys(), name), nullptr) << "a key in both tables";
    // Looks for the name as a tagged entry in either of two man page forms. The space or newline
    // after it keeps a longer name with the same start from matching.
    EXPECT_TRUE(gate_page.find(".BR " + leaf(name) + " ") != std::string::npos ||
                gate_page.find("\n.B " + leaf(name) + "\n") != std::string::npos)
        << "chk-gate.toml(5)";
    EXPECT_NE(gate_example.find(leaf(name)), std::string::npos) << "toml example";
  }
}

}  // namespace

namespace {

// Each error names the full key, the file and the line, and the value where
// one was given.
TEST(ApplyConfigText, ErrorsPointAtTheLineThatCausedThem) {
  struct Case {
    const char* text;
    const char* want;  // a part of the error text
  };
  const Case cases[] = {
      {"threads = 1\n[answer]\nclosed_status = 200",
       "bad.toml:3: answer.closed_status: want a status 400-599, not \"200\""},
      {"exchange_timeout_ms = 0", "bad.toml:1: exchange_timeout_ms: want milliseconds, 1 to 60000"},
      {"exchange_timeout_ms = 60001", "exchange_timeout_ms: want milliseconds, 1 to 60000"},
      {"\n\nunix_mode = 660", "bad.toml:3: unix_mode: want an octal mode"},
      {"log_level = \"debug\"", "bad.toml:1: log_level: want error, warn or info"},
      {"log_level = 2", "log_level:"},
      {"unix_mode = \"660x\"", "unix_mode: want an octal mode"},
      {"unix_mode = 0o4660", "unix_mode: want a mode from 0o000 to 0o777"},
      {"[answer.actions]\nSPLASH = { behaviour = \"denny\" }",
       "bad.toml:2: answer.actions.SPLASH.behaviour: want allow, deny"},
      {"[answer.actions]\nDENNY = { behaviour = \"deny\" }", "answer.actions.DENNY: action"},
      {"[request]\ntrusted_networks = [\"10.0.0.0/8\",\n  \"10.0.0.0/33\"]",
       "bad.toml:3: request.trusted_networks: "},
      {"[answer]\nredirect_status = 200", "answer.redirect_status: want a redirect status"},
      {"[answer]\ndaemon_ip_to = [\"sideways\"]", "answer.daemon_ip_to: want upstream or visitor"},
      {"[[endpoint]]\nfamily = \"nginx\"\naddress_headers = [1]",
       "bad.toml:3: endpoint[0].address_headers: want a list of strings"},
      {"daemon_socket = \"\"", "daemon_socket: an empty path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServerConfig config;
    const base::Error err = ApplyConfigText(c.text, "bad.toml", &config);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string_view::npos) << err.Message();
  }
}

TEST(ApplyConfigText, AModeInOctalOrAsSystemdWritesIt) {
  // As a string the digits are read as octal with or without the leading zero, so all three
  // spellings give 0640, which is 416 in decimal.
  for (const char* text : {"unix_mode = 0o640", "unix_mode = \"0640\"", "unix_mode = \"640\""}) {
    SCOPED_TRACE(text);
    ServerConfig config;
    const base::Error err = ApplyConfigText(text, "mode.toml", &config);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(config.unix_mode, 0640u);
  }
  ServerConfig config;
  ASSERT_FALSE(ApplyOption("unix_mode", "0600", &config));
  EXPECT_EQ(config.unix_mode, 0600u) << "an option's digits are octal too";
}

TEST(ApplyConfigText, AnOlderNameTakesEffectWithAWarningNamingTheNewKey) {
  ServerConfig config;
  std::vector<std::string> warnings;
  const base::Error err =
      ApplyConfigText("[answer]\nreal_ip_header = \"X-Daemon-IP\"\nreal_ip_to = [\"visitor\"]\n",
                      "old.toml", &config, &warnings);
  ASSERT_FALSE(err) << err.Message();
  // The older key and the newer one fill the same field, which still carries the older name.
  EXPECT_EQ(config.core.answer.real_ip_header, "X-Daemon-IP");
  EXPECT_TRUE(config.core.answer.real_ip_to.on_block);
  EXPECT_FALSE(config.core.answer.real_ip_to.on_allow);
  // Two older keys give two warnings, in the order of the text, so the first one is about the
  // header.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("answer.real_ip_header is an older name of answer.daemon_ip_header"),
            std::string::npos)
      << warnings[0];
  // Under its own name, no warning.
  warnings.clear();
  ASSERT_FALSE(
      ApplyConfigText("[answer]\ndaemon_ip_header = \"X\"\n", "new.toml", &config, &warnings));
  EXPECT_TRUE(warnings.empty());
}

TEST(LoadConfigFile, AFileThatCannotBeOpenedSaysWhy) {
  const struct {
    std::string path;
    // The end of each text is the system's own message for the failed open.
    std::string want;
  } cases[] = {
      {"/nonexistent/chk-gate.toml",
       "/nonexistent/chk-gate.toml: cannot open: No such file or directory"},
      // A directory would otherwise read as an empty file: every default.
      {"/", "config /: cannot open: Is a directory"},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    const base::Error err = gatesrv::LoadConfigFile(c.path, &config);
    ASSERT_TRUE(err) << c.path;
    EXPECT_NE(err.Message().find(c.want), std::string_view::npos) << err.Message();
  }
}

TEST(CheckDecisionLog, RefusesWhatTheStartWouldAndLeavesNoFileBehind) {
  testing_util::TempDir dir;
  // The stream that fills this file lives in a block of its own, so it is flushed and closed
  // before the check runs.
  const std::string kept = dir.File("kept.log");
  { std::ofstream(kept) << "an earlier line\n"; }
  const struct {
    std::string path;
    std::string error;  // "" when the log can be opened
  } cases[] = {
      {"", ""},
      {"-", ""},
      {kept, ""},
      {dir.File("new.log"), ""},
      {dir.File("no-such-dir/decisions.log"), "No such file or directory"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    const base::Error err = gatesrv::CheckDecisionLog(c.path);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_NE(err.Message().find(c.error), std::string_view::npos) << err.Message();
    }
  }
  struct stat st {};
  // A path that could be opened but did not exist before must be gone again after the check, so
  // stat has to fail.
  EXPECT_NE(::stat(dir.File("new.log").c_str(), &st), 0) << "the check left a file behind";
  // A check that truncated the existing log would lose this line.
  std::ifstream in(kept);
  std::string line;
  EXPECT_TRUE(std::getline(in, line) && line == "an earlier line") << "an existing log changed";
}

// The line holds a quota and a period, and the result is their quotient rounded up: 150000 over
// 100000 is 1.5 and gives 2, while 1 over 100000 still gives 1. A 0 means no limit, which is also
// the answer for "max", a zero period and text that cannot be read. The largest 64-bit quota is
// readable and is capped at 1024.
TEST(UsableCpus, ACgroupQuotaRoundsUpAndMaxSetsNoLimit) {
  const struct {
    std::string_view line;
    unsigned want;
  } cases[] = {
      {"max 100000\n", 0},
      {"200000 100000\n", 2},
      {"150000 100000", 2},
      {"50000 100000\n", 1},
      {"1 100000\n", 1},
      {"100000 0\n", 0},
      {"", 0},
      {"garbage", 0},
      {"-5 100000\n", 0},
      {"99999999999999999999 1", 0},  // beyond 64 bits: unreadable, no limit
      {"18446744073709551615 1", 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(gatesrv::CpusFromQuota(c.line), c.want) << c.line;
  const unsigned n = gatesrv::UsableCpus();
  EXPECT_GE(n, 1u);
  cpu_set_t set;
  CPU_ZERO(&set);
  // A pid of 0 asks for the mask of the calling thread.
  ASSERT_EQ(::sched_getaffinity(0, sizeof(set), &set), 0);
  // The mask is only an upper bound, as the number may be lower; hence no test for equality.
  EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set))) << "never more than the affinity mask";
}

TEST(ApplyOption, AnEmptyListenerMeansNone) {
  ServerConfig config;
  // A listener is set first so that the empty option is seen to clear a value.
  ASSERT_FALSE(ApplyConfigText("ops_listen = \"127.0.0.1:9\"", "f.toml", &config));
  ASSERT_FALSE(ApplyOption("ops_listen", "", &config));
  EXPECT_EQ(config.ops_listen, "");
  ASSERT_FALSE(ApplyOption("listen", "", &config));
  // An empty value makes an empty list, not a list holding one empty address.
  EXPECT_TRUE(config.listen.empty());
  EXPECT_TRUE(gatesrv::Validate(config)) << "no verdict listener is refused";
}

}  // namespace
