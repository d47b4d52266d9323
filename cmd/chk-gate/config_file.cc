// toml++ stays in this translation unit.
#include "cmd/chk-gate/config_file.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cmd/chk-gate/deny_page.h"
#include "gate/http.h"
#include "gate/keys.h"
#include "gate/net.h"
#include "internal/base/strcat.h"

namespace gatesrv {
namespace {

using base::Error;

// "file:line: key: what" where toml++ knows the line; an option's text has one line.
Error Bad(const toml::node& n, std::string_view where, std::string_view what) {
  const toml::source_region& src = n.source();
  std::string at;
  if (src.path != nullptr && !src.path->starts_with("option ")) {
    at = src.begin.line > 0 ? base::StrCat(*src.path, ":", std::to_string(src.begin.line), ": ")
                            : base::StrCat(*src.path, ": ");
  }
  return Error::New(base::StrCat(at, where, ": ", what));
}

// Joins a table's path and a key into the dotted name used in messages: "answer.actions" and
// "DENY" give "answer.actions.DENY". An empty section gives the bare key, without a leading dot.
std::string Where(std::string_view section, std::string_view key) {
  return section.empty() ? std::string(key) : base::StrCat(section, ".", key);
}

Error GetString(const toml::node& n, const std::string& where, std::string* out) {
  const auto* s = n.as_string();
  if (s == nullptr) return Bad(n, where, "want a string");
  *out = s->get();
  return {};
}

Error GetBool(const toml::node& n, const std::string& where, bool* out) {
  const auto* b = n.as_boolean();
  if (b == nullptr) return Bad(n, where, "want true or false");
  *out = b->get();
  return {};
}

Error GetInt(const toml::node& n, const std::string& where, int64_t lo, int64_t hi, int64_t* out) {
  const auto* i = n.as_integer();
  if (i == nullptr) return Bad(n, where, "want an integer");
  if (i->get() < lo || i->get() > hi) {
    return Bad(n, where, base::StrCat("want ", std::to_string(lo), " to ", std::to_string(hi)));
  }
  *out = i->get();
  return {};
}

// Reads through GetInt's int64_t and then narrows to the field's own type. The cast checks
// nothing, so the caller has to pass bounds that T can hold: 100 to 599 fits a uint16_t, while a
// bound of 1 << 40 needs a 64-bit T.
template <typename T>
Error GetNumber(const toml::node& n, const std::string& where, int64_t lo, int64_t hi, T* out) {
  int64_t v = 0;
  if (Error err = GetInt(n, where, lo, hi, &v)) return err;
  *out = static_cast<T>(v);
  return {};
}

// Takes 0 to 2^40 milliseconds, roughly 35 years, so negative durations are refused. Zero passes
// here; where a zero makes no sense, as for exchange_timeout, Validate has to refuse it.
Error GetMillis(const toml::node& n, const std::string& where, std::chrono::milliseconds* out) {
  int64_t v = 0;
  if (Error err = GetInt(n, where, 0, int64_t{1} << 40, &v)) return err;
  *out = std::chrono::milliseconds(v);
  return {};
}

Error GetStrings(const toml::node& n, const std::string& where, std::vector<std::string>* out) {
  const auto* a = n.as_array();
  if (a == nullptr) return Bad(n, where, "want a list of strings");
  out->clear();
  for (const toml::node& e : *a) {
    const auto* s = e.as_string();
    if (s == nullptr) return Bad(e, where, "want a list of strings");
    out->push_back(s->get());
  }
  return {};
}

// Limits a status to the three-digit range 100 to 599, which fits the uint16_t fields. Narrower
// demands on a particular status are not made here.
Error GetStatus(const toml::node& n, const std::string& where, uint16_t* out) {
  return GetNumber(n, where, 100, 599, out);
}

// A core key's value, given to the key table in its text form.
Error ApplyCore(const gate::Key& key, const toml::node& n, const std::string& where,
                const gate::KeyTarget& target) {
  const auto apply = [&](const toml::node& at, std::string_view text) -> Error {
    if (Error err = gate::Apply(key, text, target)) return Bad(at, where, err.Message());
    return {};
  };
  switch (key.type) {
    case gate::KeyType::kString: {
      std::string s;
      if (Error err = GetString(n, where, &s)) return err;
      return apply(n, s);
    }
    case gate::KeyType::kBool: {
      bool b = false;
      if (Error err = GetBool(n, where, &b)) return err;
      return apply(n, b ? "on" : "off");
    }
    case gate::KeyType::kInt:
    case gate::KeyType::kMillis: {
      const auto* i = n.as_integer();
      if (i == nullptr) return Bad(n, where, "want an integer");
      return apply(n, std::to_string(i->get()));
    }
    case gate::KeyType::kList: {
      const auto* a = n.as_array();
      if (a == nullptr) return Bad(n, where, "want a list of strings");
      gate::ClearList(key, target);
      for (const toml::node& e : *a) {
        const auto* s = e.as_string();
        if (s == nullptr) return Bad(e, where, "want a list of strings");
        if (Error err = apply(e, s->get())) return err;
      }
      return {};
    }
    case gate::KeyType::kRule: {
      // ACTION = {behaviour = ..., status = ..., page = ..., follow_redirect = ...},
      // given to the table as the C form's words.
      const auto* rules = n.as_table();
      if (rules == nullptr) return Bad(n, where, "want a table of ACTION = {rule}");
      for (const auto& [name, rule] : *rules) {
        const std::string rw = Where(where, name.str());
        const auto* t = rule.as_table();
        if (t == nullptr) return Bad(rule, rw, "want a table {behaviour = ..., status = ...}");
        std::string words(name.str());
        for (const auto& [k, v] : *t) {
          const std::string w = Where(rw, k.str());
          std::string s;
          // The gateway's own, read by ParseActions.
          if (k.str() == "deny_page") continue;
          if (k.str() == "behaviour" || k.str() == "page") {
            if (Error err = GetString(v, w, &s)) return err;
            if (k.str() == "page" && s != "splashscreen" && s != "captchapage") {
              return Bad(v, w, "want splashscreen or captchapage");
            }
            if (k.str() == "behaviour" && s != "allow" && s != "deny" && s != "page" &&
                s != "redirect" && s != "failure") {
              return Bad(v, w, "want allow, deny, page, redirect or failure");
            }
          } else if (k.str() == "status") {
            uint16_t status = 0;
            if (Error err = GetStatus(v, w, &status)) return err;
            s = std::to_string(status);
          } else if (k.str() == "follow_redirect") {
            bool follow = true;
            if (Error err = GetBool(v, w, &follow)) return err;
            s = follow ? "follow" : "nofollow";
          } else {
            return Bad(v, w, "unknown key");
          }
          words += ' ';
          words += s;
        }
        if (t->empty()) return Bad(rule, rw, "want a table {behaviour = ..., status = ...}");
        if (words == name.str()) continue;  // a deny page alone: the rule stays
        if (Error err = gate::Apply(key, words, target)) return Bad(rule, rw, err.Message());
      }
      return {};
    }
  }
  return {};
}

// The core's key named `section.key`, if it is one; false when it is not.
// Where the text being read reports its older names (null: nowhere).
thread_local std::vector<std::string>* tl_warnings = nullptr;

bool IsCore(std::string_view full, const gate::Key** out) {
  bool old = false;
  *out = gate::FindKey(gate::CoreKeys(), full, &old);
  if (*out == nullptr) return false;
  if ((*out)->name == full) return true;
  // An older file name (a dotted one: an older C key is not a file's name).
  if (!old || full.find('.') == std::string_view::npos) return false;
  if (tl_warnings != nullptr) {
    tl_warnings->push_back(
        base::StrCat(full, " is an older name of ", (*out)->name, ", read as it for one release"));
  }
  return true;
}

Error ParseRequest(const toml::table& t, const gate::KeyTarget& target) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where("request", key);
    const gate::Key* core = nullptr;
    if (IsCore(w, &core)) {
      if (Error err = ApplyCore(*core, v, w, target)) return err;
    } else if (key == "request_id_header") {
      if (Error err = GetString(v, w, &target.core->request.request_id_header)) return err;
    } else {
      return Bad(v, w, "unknown key");
    }
  }
  return {};
}

// A deny page's file, read now: a start (and --check-config) refuses one that
// cannot be served, naming it.
Error GetDenyPage(const toml::node& n, const std::string& where, DenyPage* page) {
  std::string path;
  if (Error err = GetString(n, where, &path)) return err;
  if (path.empty()) {
    *page = DenyPage{};  // none
    return {};
  }
  if (Error err = ReadDenyPage(path, page)) return Bad(n, where, err.Message());
  return {};
}

// The actions' rules: an action's deny_page is the gateway's, the rest of its
// rule the core's (ApplyCore passes deny_page over).
Error ParseActions(const toml::node& n, const std::string& where, const gate::Key& key,
                   const gate::KeyTarget& target, ServerConfig* c) {
  if (const auto* rules = n.as_table()) {
    for (const auto& [name, rule] : *rules) {
      const auto* t = rule.as_table();
      const toml::node* page = t != nullptr ? t->get("deny_page") : nullptr;
      if (page == nullptr) continue;
      const std::string rw = Where(where, name.str());
      if (name.str() == "unknown") {
        return Bad(*page, Where(rw, "deny_page"), "not for unknown: answer.deny_page covers it");
      }
      int32_t number = 0;
      if (Error err = gate::ParseAction(name.str(), &number)) return Bad(rule, rw, err.Message());
      if (Error err = GetDenyPage(*page, Where(rw, "deny_page"), &c->action_deny_pages[number])) {
        return err;
      }
    }
  }
  return ApplyCore(key, n, where, target);
}

Error ParseAnswer(const toml::table& t, const gate::KeyTarget& target, ServerConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where("answer", key);
    const gate::Key* core = nullptr;
    if (IsCore(w, &core)) {
      if (core->type == gate::KeyType::kRule) {
        if (Error err = ParseActions(v, w, *core, target, c)) return err;
      } else if (Error err = ApplyCore(*core, v, w, target)) {
        return err;
      }
    } else if (key == "deny_page") {
      if (Error err = GetDenyPage(v, w, &c->deny_page)) return err;
    } else if (key == "deny_page_content_type") {
      if (Error err = GetString(v, w, &c->deny_page_content_type)) return err;
      if (c->deny_page_content_type.empty() || !gate::IsFieldValue(c->deny_page_content_type)) {
        return Bad(v, w, "want a header value");
      }
    } else if (key == "envoy_overload_status") {
      if (Error err = GetStatus(v, w, &target.core->answer.failure.envoy_overload_status)) {
        return err;
      }
    } else {
      return Bad(v, w, "unknown key");
    }
  }
  return {};
}

Error ParseEndpoint(const toml::table& t, const std::string& where, gate::Endpoint* e,
                    gate::KeyTarget target) {
  const toml::node* family = t.get("family");
  if (family == nullptr) return Bad(t, where, "family: missing (nginx, forward_auth or envoy)");
  std::string f;
  if (Error err = GetString(*family, Where(where, "family"), &f)) return err;
  if (f == "nginx") {
    *e = gate::DefaultEndpoint(gate::Family::kNginx);
  } else if (f == "forward_auth") {
    *e = gate::DefaultEndpoint(gate::Family::kForwardAuth);
  } else if (f == "envoy") {
    *e = gate::DefaultEndpoint(gate::Family::kEnvoy);
  } else {
    return Bad(*family, Where(where, "family"), "want nginx, forward_auth or envoy");
  }
  target.endpoint = e;
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where(where, key);
    const gate::Key* core = nullptr;
    if (key == "family") continue;
    if (IsCore(Where("endpoint", key), &core)) {
      if (Error err = ApplyCore(*core, v, w, target)) return err;
    } else if (key == "path") {
      if (Error err = GetString(v, w, &e->path)) return err;
    } else if (key == "replay_path") {
      if (Error err = GetString(v, w, &e->replay_path)) return err;
    } else if (key == "url_headers") {
      if (Error err = GetStrings(v, w, &e->url_headers)) return err;
    } else {
      return Bad(v, w, "unknown key");
    }
  }
  return {};
}

Error ParseStore(const toml::table& t, gate::StoreConfig* s) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where("store", key);
    if (key == "keep_ms") {
      if (Error err = GetMillis(v, w, &s->keep)) return err;
    } else if (key == "max_bytes") {
      if (Error err = GetNumber(v, w, 0, int64_t{1} << 40, &s->max_bytes)) return err;
    } else {
      return Bad(v, w, "unknown key");
    }
  }
  return {};
}

// A section whose keys are all the core's.
Error ParseCoreSection(const toml::table& t, std::string_view section,
                       const gate::KeyTarget& target) {
  for (const auto& [k, v] : t) {
    const std::string w = Where(section, k.str());
    const gate::Key* core = nullptr;
    if (!IsCore(w, &core)) return Bad(v, w, "unknown key");
    if (Error err = ApplyCore(*core, v, w, target)) return err;
  }
  return {};
}

// A socket's permission bits, as chmod writes them: an octal integer (0o660) or
// the string "0660", as systemd's SocketMode= takes it. A decimal 660 is a slip
// (it is 0o1224), so an integer must be written in octal.
Error GetMode(const toml::node& n, const std::string& where, unsigned* out) {
  constexpr std::string_view kWant = "want an octal mode such as 0o660 or \"0660\"";
  int64_t mode = 0;
  if (const auto* s = n.as_string()) {
    const std::string& text = s->get();
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("01234567") != std::string::npos) {
      return Bad(n, where, kWant);
    }
    for (const char ch : text) mode = mode * 8 + (ch - '0');
  } else if (const auto* i = n.as_integer()) {
    mode = i->get();
    const bool octal = !!(i->flags() & toml::value_flags::format_as_octal);
    if (mode != 0 && !octal) return Bad(n, where, kWant);
  } else {
    return Bad(n, where, kWant);
  }
  // A socket has no use for the set-id and sticky bits.
  if (mode < 0 || mode > 0777) return Bad(n, where, "want a mode from 0o000 to 0o777");
  *out = static_cast<unsigned>(mode);
  return {};
}

Error Apply(const toml::table& root, ServerConfig* c) {
  bool endpoints_given = false;
  const gate::KeyTarget target{&c->core, &c->daemon_socket, &c->exchange_timeout, nullptr};
  for (const auto& [k, v] : root) {
    const std::string key(k.str());
    const std::string& w = key;
    const toml::table* section = v.as_table();
    const gate::Key* core = nullptr;
    if (IsCore(key, &core)) {
      if (Error err = ApplyCore(*core, v, w, target)) return err;
    } else if (key == "listen") {
      if (Error err = GetStrings(v, w, &c->listen)) return err;
    } else if (key == "ops_listen") {
      if (Error err = GetString(v, w, &c->ops_listen)) return err;
    } else if (key == "spop_listen") {
      if (Error err = GetStrings(v, w, &c->spop_listen)) return err;
    } else if (key == "unix_mode") {
      if (Error err = GetMode(v, w, &c->unix_mode)) return err;
    } else if (key == "unix_group") {
      // A name, or a number as chgrp takes it.
      if (const auto* i = v.as_integer(); i != nullptr && i->get() >= 0) {
        c->unix_group = std::to_string(i->get());
      } else if (Error err = GetString(v, w, &c->unix_group)) {
        return Bad(v, w, "want a group name or number");
      }
    } else if (key == "decision_log") {
      if (Error err = GetString(v, w, &c->decision_log)) return err;
    } else if (key == "log_level") {
      std::string level;
      if (Error err = GetString(v, w, &level)) return err;
      if (!ParseLogLevel(level, &c->log_level)) return Bad(v, w, "want error, warn or info");
    } else if (key == "threads") {
      if (Error err = GetNumber(v, w, 0, 1024, &c->threads)) return err;
    } else if (key == "max_in_flight") {
      if (Error err = GetNumber(v, w, 1, int64_t{1} << 30, &c->max_in_flight)) return err;
    } else if (key == "max_connections") {
      if (Error err = GetNumber(v, w, 1, int64_t{1} << 30, &c->max_connections)) return err;
    } else if (key == "header_limit") {
      if (Error err = GetNumber(v, w, 8192, int64_t{1} << 30, &c->header_limit)) return err;
    } else if (key == "body_limit") {
      if (Error err = GetNumber(v, w, 0, int64_t{1} << 40, &c->body_limit)) return err;
    } else if (key == "header_timeout_ms") {
      if (Error err = GetMillis(v, w, &c->header_timeout)) return err;
    } else if (key == "idle_timeout_ms") {
      if (Error err = GetMillis(v, w, &c->idle_timeout)) return err;
    } else if (key == "ops_idle_timeout_ms") {
      if (Error err = GetMillis(v, w, &c->ops_idle_timeout)) return err;
    } else if (key == "request_bytes_limit") {
      if (Error err = GetNumber(v, w, 16384, int64_t{1} << 40, &c->request_bytes_limit)) {
        return err;
      }
    } else if (key == "drain_timeout_ms") {
      if (Error err = GetMillis(v, w, &c->drain_timeout)) return err;
    } else if (key == "request" && section != nullptr) {
      if (Error err = ParseRequest(*section, target)) return err;
    } else if (key == "answer" && section != nullptr) {
      if (Error err = ParseAnswer(*section, target, c)) return err;
    } else if (key == "cache" && section != nullptr) {
      if (Error err = ParseCoreSection(*section, "cache", target)) return err;
    } else if (key == "store" && section != nullptr) {
      if (Error err = ParseStore(*section, &c->core.store)) return err;
    } else if (key == "refusals" && section != nullptr) {
      if (Error err = ParseCoreSection(*section, "refusals", target)) return err;
    } else if (key == "endpoint") {
      const toml::array* list = v.as_array();
      if (list == nullptr) return Bad(v, w, "want [[endpoint]] tables");
      if (!endpoints_given) c->core.endpoints.clear();
      endpoints_given = true;
      for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::table* t = (*list)[i].as_table();
        const std::string where = base::StrCat("endpoint[", std::to_string(i), "]");
        if (t == nullptr) return Bad((*list)[i], where, "want a table");
        gate::Endpoint e;
        if (Error err = ParseEndpoint(*t, where, &e, target)) return err;
        c->core.endpoints.push_back(std::move(e));
      }
    } else {
      return Bad(v, w, "unknown key");
    }
  }
  return {};
}

// Writes a TOML basic string that parses back to the same text: /tmp/a "b"\c becomes "/tmp/a
// \"b\"\\c". Bytes from 0x80 up pass through as they are, since TOML text is UTF-8.
std::string QuoteToml(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and would pass the < 0x20 test
    // below as a control character.
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", u);
      out += buf;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

bool IsListKey(std::string_view key) {
  const gate::Key* core = nullptr;
  return key == "listen" || key == "spop_listen" ||
         (IsCore(key, &core) && core->type == gate::KeyType::kList);
}

constexpr std::string_view kGatewayKeys[] = {
    "listen",
    "ops_listen",
    "spop_listen",
    "unix_mode",
    "unix_group",
    "decision_log",
    "log_level",
    "threads",
    "max_in_flight",
    "max_connections",
    "request_bytes_limit",
    "header_limit",
    "body_limit",
    "header_timeout_ms",
    "idle_timeout_ms",
    "ops_idle_timeout_ms",
    "drain_timeout_ms",
    "request.request_id_header",
    "answer.envoy_overload_status",
    "answer.deny_page",
    "answer.deny_page_content_type",
    "store.keep_ms",
    "store.max_bytes",
    "endpoint.family",
    "endpoint.path",
    "endpoint.replay_path",
    "endpoint.url_headers",
};

}  // namespace

std::span<const std::string_view> GatewayKeys() { return kGatewayKeys; }

Error ApplyConfigText(std::string_view text, std::string_view name, ServerConfig* config,
                      std::vector<std::string>* warnings) {
  struct Scope {
    explicit Scope(std::vector<std::string>* w) : saved(tl_warnings) { tl_warnings = w; }
    ~Scope() { tl_warnings = saved; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    std::vector<std::string>* saved;
  } scope(warnings);
  try {
    toml::table root = toml::parse(text, name);
    return Apply(root, config);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Error::New(base::StrCat(name, ":", std::to_string(where.line), ":",
                                   std::to_string(where.column), ": ", e.description()));
  } catch (const std::exception& e) {
    return Error::New(base::StrCat(name, ": ", e.what()));
  }
}

Error LoadConfigFile(const std::string& path, ServerConfig* config,
                     std::vector<std::string>* warnings) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The system's reason: a missing file and a forbidden one need different fixes.
    const int why = errno;
    return Error::New(base::StrCat(
        "config ", path, ": cannot open: ", why != 0 ? std::strerror(why) : "unknown reason"));
  }
  // A directory opens, then reads as nothing: every default, silently.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Error::New(base::StrCat("config ", path, ": cannot open: ", std::strerror(EISDIR)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New(base::StrCat("config ", path, ": cannot read"));
  return ApplyConfigText(text.str(), path, config, warnings);
}

Error ApplyOption(std::string_view key, std::string_view value, ServerConfig* config) {
  std::string section, leaf(key);
  if (const std::size_t dot = key.find('.'); dot != std::string_view::npos) {
    section = std::string(key.substr(0, dot));
    leaf = std::string(key.substr(dot + 1));
  }
  std::string rendered;
  if (IsListKey(key)) {
    rendered = "[";
    std::size_t start = 0;
    while (start <= value.size() && !value.empty()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      if (start > 0) rendered += ", ";
      rendered += QuoteToml(value.substr(start, comma - start));
      start = comma + 1;
    }
    rendered += "]";
  } else {
    // A number or boolean as written; anything else is a string.
    // A mode's digits are octal: given as the string form ("0660").
    const bool literal =
        key != "unix_mode" &&
        (value == "true" || value == "false" ||
         (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos));
    rendered = literal ? std::string(value) : QuoteToml(value);
  }
  std::string text = section.empty() ? "" : base::StrCat("[", section, "]\n");
  text += base::StrCat(QuoteToml(leaf), " = ", rendered, "\n");
  return ApplyConfigText(text, base::StrCat("option --", key), config);
}

}  // namespace gatesrv
