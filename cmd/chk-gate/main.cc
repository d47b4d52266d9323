// chk-gate: collects the configuration from its file and the command line,
// then runs a Server until SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/chk-gate/config_file.h"
#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/server_config.h"
#include "internal/flags/flags.h"

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "chk-gate: %s\n", text.c_str());
  return 1;
}

// Whether `name` was given on the command line, even with an empty value: an
// empty listener option means none, overriding the file's.
bool Given(std::span<const std::string_view> args, std::string_view name) {
  for (std::string_view a : args) {
    if (a == "--") break;
    if (a.starts_with("--")) {
      a.remove_prefix(2);
    } else if (a.starts_with("-")) {
      a.remove_prefix(1);
    } else {
      continue;
    }
    if (a == name || (a.starts_with(name) && a.substr(name.size()).starts_with("="))) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  flags::FlagSet fs("chk-gate", 2);
  std::string* config_path = fs.String("config", "", "configuration file (TOML)");
  // Each option overrides the file's key of the same name. Their own defaults
  // stay empty (empty: not given, the file's value stands), so the usage text
  // names the built-in ones, taken from the configuration's own.
  const gatesrv::ServerConfig defaults;
  std::string default_listen;
  for (const std::string& l : defaults.listen) {
    default_listen += (default_listen.empty() ? "" : ",") + l;
  }
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"listen", "verdict listeners, comma-separated: HOST:PORT or unix:PATH (default " +
                     default_listen + ")"},
      {"ops-listen", "listener of /metrics, /livez, /readyz (HOST:PORT or unix:PATH) (default " +
                         defaults.ops_listen + ")"},
      {"daemon-socket", "the verdict daemon's socket (default " + defaults.daemon_socket + ")"},
      {"exchange-timeout-ms", "bound on one daemon exchange, milliseconds (default " +
                                  std::to_string(defaults.exchange_timeout.count()) + ")"},
      {"threads",
       "event loops (default " + std::to_string(defaults.threads) + ": one per usable CPU)"},
      {"fail-mode", "open or closed: what a daemon failure answers (default open)"},
      {"max-in-flight", "daemon exchanges in flight at most (default " +
                            std::to_string(defaults.max_in_flight) + ")"},
      {"max-connections",
       "open connections at most (default " + std::to_string(defaults.max_connections) + ")"},
      {"log-level", "error, warn or info: the gate's own lines written (default info)"},
      {"unix-group",
       "group of unix: listeners' socket files, a name or number (default: the "
       "gate's own)"},
  };
  std::vector<std::string*> values;
  values.reserve(keys.size());
  for (const auto& [name, usage] : keys) values.push_back(fs.String(name, "", usage));
  const bool* check_config = fs.Bool("check-config", "check the configuration and exit");
  const bool* version = fs.Bool("version", "print the version and exit");
  switch (fs.Parse(args)) {
    case flags::ParseResult::kHelp:
      return 0;
    case flags::ParseResult::kError:
      return 2;
    case flags::ParseResult::kOk:
      break;
  }
  if (*version) {
    std::fprintf(stdout, "chk-gate %s\n", CHK_VERSION);
    return 0;
  }
  if (!fs.Args().empty()) return Fail("unexpected argument: " + std::string(fs.Args()[0]));

  gatesrv::ServerConfig config;
  if (!config_path->empty()) {
    std::vector<std::string> warnings;
    if (base::Error err = gatesrv::LoadConfigFile(*config_path, &config, &warnings)) {
      return Fail(std::string(err.Message()));
    }
    for (const std::string& w : warnings)
      std::fprintf(stderr, "chk-gate: warning: %s\n", w.c_str());
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool may_be_empty = keys[i].first == "listen" || keys[i].first == "ops-listen";
    if (values[i]->empty() && !(may_be_empty && Given(args, keys[i].first))) continue;
    std::string key = keys[i].first;
    for (char& c : key) c = c == '-' ? '_' : c;
    if (key == "fail_mode") key = "answer.fail_mode";
    if (base::Error err = gatesrv::ApplyOption(key, *values[i], &config)) {
      return Fail(std::string(err.Message()));
    }
  }
  if (base::Error err = gatesrv::Validate(config)) return Fail(std::string(err.Message()));
  if (*check_config) {
    if (base::Error err = gatesrv::CheckDecisionLog(config.decision_log)) {
      return Fail(std::string(err.Message()));
    }
    std::fprintf(stdout, "chk-gate: configuration OK\n");
    return 0;
  }

  // The loops' threads inherit this mask, so these signals reach sigwait only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  gatesrv::Server server(config);
  if (base::Error err = server.Start()) return Fail(std::string(err.Message()));
  std::string where;
  for (const std::string& a : server.verdict_addresses()) where += " " + a;
  std::fprintf(stderr, "chk-gate: verdicts on%s; operations on %s\n", where.c_str(),
               server.ops_address().empty() ? "(none)" : server.ops_address().c_str());
  if (!server.agent_addresses().empty()) {
    std::string agents;
    for (const std::string& a : server.agent_addresses()) agents += " " + a;
    std::fprintf(stderr, "chk-gate: HAProxy agents on%s\n", agents.c_str());
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      std::fprintf(stderr, "chk-gate: SIGHUP: a changed configuration takes a restart\n");
      continue;
    }
    break;
  }
  std::fprintf(stderr, "chk-gate: draining\n");
  server.Stop();
  std::fprintf(stderr, "chk-gate: stopped\n");
  return 0;
}
