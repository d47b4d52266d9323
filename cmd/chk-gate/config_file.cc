// toml++ stays in this translation unit.
#include "cmd/chk-gate/config_file.h"

#include <toml++/toml.h>

#include <fstream>
#include <sstream>

#include "gate/net.h"
#include "internal/base/strcat.h"

namespace gatesrv {
namespace {

using base::Error;

Error Bad(std::string_view where, std::string_view what) {
  return Error::New(base::StrCat(where, ": ", what));
}

std::string Where(std::string_view section, std::string_view key) {
  return section.empty() ? std::string(key) : base::StrCat(section, ".", key);
}

Error GetString(const toml::node& n, const std::string& where, std::string* out) {
  const auto* s = n.as_string();
  if (s == nullptr) return Bad(where, "want a string");
  *out = s->get();
  return {};
}

Error GetBool(const toml::node& n, const std::string& where, bool* out) {
  const auto* b = n.as_boolean();
  if (b == nullptr) return Bad(where, "want true or false");
  *out = b->get();
  return {};
}

Error GetInt(const toml::node& n, const std::string& where, int64_t lo, int64_t hi, int64_t* out) {
  const auto* i = n.as_integer();
  if (i == nullptr) return Bad(where, "want an integer");
  if (i->get() < lo || i->get() > hi) {
    return Bad(where, base::StrCat("want ", std::to_string(lo), " to ", std::to_string(hi)));
  }
  *out = i->get();
  return {};
}

template <typename T>
Error GetNumber(const toml::node& n, const std::string& where, int64_t lo, int64_t hi, T* out) {
  int64_t v = 0;
  if (Error err = GetInt(n, where, lo, hi, &v)) return err;
  *out = static_cast<T>(v);
  return {};
}

Error GetMillis(const toml::node& n, const std::string& where, std::chrono::milliseconds* out) {
  int64_t v = 0;
  if (Error err = GetInt(n, where, 0, int64_t{1} << 40, &v)) return err;
  *out = std::chrono::milliseconds(v);
  return {};
}

Error GetStrings(const toml::node& n, const std::string& where, std::vector<std::string>* out) {
  const auto* a = n.as_array();
  if (a == nullptr) return Bad(where, "want a list of strings");
  out->clear();
  for (const toml::node& e : *a) {
    const auto* s = e.as_string();
    if (s == nullptr) return Bad(where, "want a list of strings");
    out->push_back(s->get());
  }
  return {};
}

Error GetStatus(const toml::node& n, const std::string& where, uint16_t* out) {
  return GetNumber(n, where, 100, 599, out);
}

Error ParseRule(const toml::node& n, const std::string& where, gate::ActionRule* rule) {
  const auto* t = n.as_table();
  if (t == nullptr) return Bad(where, "want a table {behaviour = ..., status = ...}");
  for (const auto& [k, v] : *t) {
    const std::string key(k.str());
    const std::string w = Where(where, key);
    if (key == "behaviour") {
      std::string b;
      if (Error err = GetString(v, w, &b)) return err;
      if (b == "allow") {
        rule->behaviour = gate::Behaviour::kAllow;
      } else if (b == "deny") {
        rule->behaviour = gate::Behaviour::kDeny;
      } else if (b == "page") {
        rule->behaviour = gate::Behaviour::kPage;
      } else if (b == "redirect") {
        rule->behaviour = gate::Behaviour::kRedirect;
      } else if (b == "failure") {
        rule->behaviour = gate::Behaviour::kFailure;
      } else {
        return Bad(w, "want allow, deny, page, redirect or failure");
      }
    } else if (key == "status") {
      if (Error err = GetStatus(v, w, &rule->status)) return err;
    } else if (key == "page") {
      std::string p;
      if (Error err = GetString(v, w, &p)) return err;
      if (p == "splashscreen") {
        rule->page = gate::PageSource::kSplashscreen;
      } else if (p == "captchapage") {
        rule->page = gate::PageSource::kCaptchapage;
      } else {
        return Bad(w, "want splashscreen or captchapage");
      }
    } else if (key == "follow_redirect") {
      if (Error err = GetBool(v, w, &rule->follow_redirect)) return err;
    } else {
      return Bad(w, "unknown key");
    }
  }
  return {};
}

Error ParseCarry(const toml::node& n, const std::string& where, gate::Carry* carry) {
  std::vector<std::string> to;
  if (Error err = GetStrings(n, where, &to)) return err;
  carry->on_allow = carry->on_block = false;
  for (const std::string& s : to) {
    if (s == "upstream") {
      carry->on_allow = true;
    } else if (s == "visitor") {
      carry->on_block = true;
    } else {
      return Bad(where, "want a list of \"upstream\" and \"visitor\"");
    }
  }
  return {};
}

Error ParseRequest(const toml::table& t, gate::RequestConfig* r) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where("request", key);
    if (key == "trusted_networks") {
      std::vector<std::string> nets;
      if (Error err = GetStrings(v, w, &nets)) return err;
      r->trusted_networks.clear();
      for (const std::string& s : nets) {
        gate::Network net;
        if (Error err = gate::ParseNetwork(s, &net)) return Bad(w, err.Message());
        r->trusted_networks.push_back(net);
      }
    } else if (key == "trust_loopback") {
      if (Error err = GetBool(v, w, &r->trust_loopback)) return err;
    } else if (key == "trust_unix") {
      if (Error err = GetBool(v, w, &r->trust_unix)) return err;
    } else if (key == "uid_cookie") {
      if (Error err = GetString(v, w, &r->uid.cookie)) return err;
    } else if (key == "uid_query") {
      if (Error err = GetString(v, w, &r->uid.query)) return err;
    } else if (key == "captcha_cookie") {
      if (Error err = GetString(v, w, &r->captcha.cookie)) return err;
    } else if (key == "captcha_query") {
      if (Error err = GetString(v, w, &r->captcha.query)) return err;
    } else if (key == "forward_headers") {
      if (Error err = GetStrings(v, w, &r->forward_headers)) return err;
    } else if (key == "request_id_header") {
      if (Error err = GetString(v, w, &r->request_id_header)) return err;
    } else {
      return Bad(w, "unknown key");
    }
  }
  return {};
}

Error ParseAnswer(const toml::table& t, gate::AnswerConfig* a) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where("answer", key);
    if (key == "act_on_fail_status") {
      if (Error err = GetBool(v, w, &a->act_on_fail_status)) return err;
    } else if (key == "redirect_status") {
      if (Error err = GetStatus(v, w, &a->redirect_status)) return err;
    } else if (key == "page_content_type") {
      if (Error err = GetString(v, w, &a->page_content_type)) return err;
    } else if (key == "real_ip_header") {
      if (Error err = GetString(v, w, &a->real_ip_header)) return err;
    } else if (key == "real_ip_to") {
      if (Error err = ParseCarry(v, w, &a->real_ip_to)) return err;
    } else if (key == "daemon_headers") {
      // "Name" or "Name=Out-Name".
      std::vector<std::string> names;
      if (Error err = GetStrings(v, w, &names)) return err;
      a->daemon_headers.clear();
      for (const std::string& s : names) {
        const std::size_t eq = s.find('=');
        a->daemon_headers.push_back(eq == std::string::npos
                                        ? gate::DaemonHeader{s, ""}
                                        : gate::DaemonHeader{s.substr(0, eq), s.substr(eq + 1)});
      }
    } else if (key == "daemon_headers_to") {
      if (Error err = ParseCarry(v, w, &a->daemon_headers_to)) return err;
    } else if (key == "fail_mode") {
      std::string m;
      if (Error err = GetString(v, w, &m)) return err;
      if (m == "open") {
        a->failure.mode = gate::FailMode::kOpen;
      } else if (m == "closed") {
        a->failure.mode = gate::FailMode::kClosed;
      } else {
        return Bad(w, "want open or closed");
      }
    } else if (key == "closed_status") {
      if (Error err = GetStatus(v, w, &a->failure.closed_status)) return err;
    } else if (key == "overload_status") {
      if (Error err = GetStatus(v, w, &a->failure.overload_status)) return err;
    } else if (key == "envoy_overload_status") {
      if (Error err = GetStatus(v, w, &a->failure.envoy_overload_status)) return err;
    } else if (key == "fail_open_marker") {
      if (Error err = GetString(v, w, &a->failure.open_marker)) return err;
    } else if (key == "actions") {
      const auto* rules = v.as_table();
      if (rules == nullptr) return Bad(w, "want a table of ACTION = {rule}");
      for (const auto& [name, rule_node] : *rules) {
        const std::string action(name.str());
        const std::string rw = Where(w, action);
        if (action == "unknown") {
          if (Error err = ParseRule(rule_node, rw, &a->actions.unknown)) return err;
          continue;
        }
        int32_t number = 0;
        if (Error err = gate::ParseAction(action, &number)) return Bad(rw, err.Message());
        gate::ActionRule rule = a->actions.Find(number);
        if (Error err = ParseRule(rule_node, rw, &rule)) return err;
        a->actions.Set(number, rule);
      }
    } else {
      return Bad(w, "unknown key");
    }
  }
  return {};
}

Error ParseEndpoint(const toml::table& t, const std::string& where, gate::Endpoint* e) {
  const toml::node* family = t.get("family");
  if (family == nullptr) return Bad(where, "family: missing (nginx, forward_auth or envoy)");
  std::string f;
  if (Error err = GetString(*family, Where(where, "family"), &f)) return err;
  if (f == "nginx") {
    *e = gate::DefaultEndpoint(gate::Family::kNginx);
  } else if (f == "forward_auth") {
    *e = gate::DefaultEndpoint(gate::Family::kForwardAuth);
  } else if (f == "envoy") {
    *e = gate::DefaultEndpoint(gate::Family::kEnvoy);
  } else {
    return Bad(Where(where, "family"), "want nginx, forward_auth or envoy");
  }
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where(where, key);
    if (key == "family") continue;
    if (key == "path") {
      if (Error err = GetString(v, w, &e->path)) return err;
    } else if (key == "replay_path") {
      if (Error err = GetString(v, w, &e->replay_path)) return err;
    } else if (key == "address_headers") {
      if (Error err = GetStrings(v, w, &e->address_headers)) return err;
    } else if (key == "url_headers") {
      if (Error err = GetStrings(v, w, &e->url_headers)) return err;
    } else {
      return Bad(w, "unknown key");
    }
  }
  return {};
}

Error ParseCache(const toml::table& t, gate::CacheConfig* c) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where("cache", key);
    if (key == "ttl_ms") {
      if (Error err = GetMillis(v, w, &c->ttl)) return err;
    } else if (key == "stale_age_ms") {
      if (Error err = GetMillis(v, w, &c->stale_age)) return err;
    } else if (key == "max_bytes") {
      if (Error err = GetNumber(v, w, 0, int64_t{1} << 40, &c->max_bytes)) return err;
    } else if (key == "actions") {
      std::vector<std::string> names;
      if (Error err = GetStrings(v, w, &names)) return err;
      c->actions.clear();
      for (const std::string& s : names) {
        int32_t number = 0;
        if (Error err = gate::ParseAction(s, &number)) return Bad(w, err.Message());
        c->actions.push_back(number);
      }
    } else {
      return Bad(w, "unknown key");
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
      return Bad(w, "unknown key");
    }
  }
  return {};
}

Error ParseRefusals(const toml::table& t, gate::RefusalConfig* r) {
  for (const auto& [k, v] : t) {
    const std::string key(k.str());
    const std::string w = Where("refusals", key);
    if (key == "age_ms") {
      if (Error err = GetMillis(v, w, &r->age)) return err;
    } else if (key == "max_bytes") {
      if (Error err = GetNumber(v, w, 0, int64_t{1} << 40, &r->max_bytes)) return err;
    } else {
      return Bad(w, "unknown key");
    }
  }
  return {};
}

Error Apply(const toml::table& root, ServerConfig* c) {
  bool endpoints_given = false;
  for (const auto& [k, v] : root) {
    const std::string key(k.str());
    const std::string& w = key;
    const toml::table* section = v.as_table();
    if (key == "listen") {
      if (Error err = GetStrings(v, w, &c->listen)) return err;
    } else if (key == "ops_listen") {
      if (Error err = GetString(v, w, &c->ops_listen)) return err;
    } else if (key == "unix_mode") {
      if (Error err = GetNumber(v, w, 0, 07777, &c->unix_mode)) return err;
    } else if (key == "decision_log") {
      if (Error err = GetString(v, w, &c->decision_log)) return err;
    } else if (key == "daemon_socket") {
      if (Error err = GetString(v, w, &c->daemon_socket)) return err;
    } else if (key == "exchange_timeout_ms") {
      if (Error err = GetMillis(v, w, &c->exchange_timeout)) return err;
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
      if (Error err = ParseRequest(*section, &c->core.request)) return err;
    } else if (key == "answer" && section != nullptr) {
      if (Error err = ParseAnswer(*section, &c->core.answer)) return err;
    } else if (key == "cache" && section != nullptr) {
      if (Error err = ParseCache(*section, &c->core.cache)) return err;
    } else if (key == "store" && section != nullptr) {
      if (Error err = ParseStore(*section, &c->core.store)) return err;
    } else if (key == "refusals" && section != nullptr) {
      if (Error err = ParseRefusals(*section, &c->core.refusals)) return err;
    } else if (key == "endpoint") {
      const toml::array* list = v.as_array();
      if (list == nullptr) return Bad(w, "want [[endpoint]] tables");
      if (!endpoints_given) c->core.endpoints.clear();
      endpoints_given = true;
      for (std::size_t i = 0; i < list->size(); ++i) {
        const toml::table* t = (*list)[i].as_table();
        const std::string where = base::StrCat("endpoint[", std::to_string(i), "]");
        if (t == nullptr) return Bad(where, "want a table");
        gate::Endpoint e;
        if (Error err = ParseEndpoint(*t, where, &e)) return err;
        c->core.endpoints.push_back(std::move(e));
      }
    } else {
      return Bad(w, "unknown key");
    }
  }
  return {};
}

std::string QuoteToml(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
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
  return key == "listen" || key == "request.trusted_networks" || key == "request.forward_headers" ||
         key == "answer.daemon_headers" || key == "answer.real_ip_to" ||
         key == "answer.daemon_headers_to" || key == "cache.actions";
}

}  // namespace

Error ApplyConfigText(std::string_view text, std::string_view name, ServerConfig* config) {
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

Error LoadConfigFile(const std::string& path, ServerConfig* config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(base::StrCat("config ", path, ": cannot open"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New(base::StrCat("config ", path, ": cannot read"));
  return ApplyConfigText(text.str(), path, config);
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
    const bool literal =
        value == "true" || value == "false" ||
        (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos);
    rendered = literal ? std::string(value) : QuoteToml(value);
  }
  std::string text = section.empty() ? "" : base::StrCat("[", section, "]\n");
  text += base::StrCat(QuoteToml(leaf), " = ", rendered, "\n");
  return ApplyConfigText(text, base::StrCat("option --", key), config);
}

}  // namespace gatesrv
