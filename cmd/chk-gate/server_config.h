// What a chk-gate process is told: the decision core's configuration plus where
// it listens, where the daemon is, and the bounds that keep it standing. Plain
// data with the documented defaults; config_file.h fills it from a file and
// the command line.
#ifndef CHK_CMD_CHK_GATE_SERVER_CONFIG_H_
#define CHK_CMD_CHK_GATE_SERVER_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "cmd/chk-gate/deny_page.h"
#include "cmd/chk-gate/failure_log.h"
#include "gate/config.h"
#include "internal/base/error.h"

namespace gatesrv {

using std::chrono::milliseconds;

struct ServerConfig {
  gate::Config core = gate::DefaultConfig();

  // Verdict listeners: "HOST:PORT" ("[::1]:8181"; port 0 picks a free one) or
  // "unix:PATH". Operations (/metrics, /livez, /readyz) have their own, never a
  // verdict listener's: Envoy sends the visitor's own path to the verdict one.
  std::vector<std::string> listen{"127.0.0.1:8181"};
  std::string ops_listen = "127.0.0.1:8182";  // empty: none
  // HAProxy's agent listeners (SPOP), the same address forms; none by default.
  // Socket activation names them "spop".
  std::vector<std::string> spop_listen;
  // The mode of Unix-socket listeners' files: owner and group may connect, so
  // that a web server in the gate's group (or the socket unit's) reaches it.
  unsigned unix_mode = 0660;
  // The group of Unix-socket listeners' files (a name or a number); empty: the
  // process's own. nginx's workers run as another user (www-data on Debian):
  // this group lets them connect without opening the socket to everyone.
  std::string unix_group;

  // The body of a deny answer to the visitor (answer.deny_page; an action's
  // own under answer.actions), read when the configuration is; none: a deny
  // is its status alone.
  DenyPage deny_page;
  std::map<int32_t, DenyPage> action_deny_pages;  // by action number
  std::string deny_page_content_type = "text/html; charset=utf-8";

  std::string daemon_socket{client::kDefaultSocketPath};
  // The bound on one daemon exchange: the core's, for every front end.
  milliseconds exchange_timeout = gate::kExchangeTimeout;

  // One JSON line per decision, appended to this file ("-": standard error);
  // empty: none (the default).
  std::string decision_log;
  // The gate's own lines on standard error (the daemon's failures and their
  // end): those at or above this level.
  LogLevel log_level = LogLevel::kInfo;

  unsigned threads = 0;  // event loops; 0: one per CPU
  // Exchanges in flight to the daemon, over all loops; beyond: the overload
  // answer (never the failure policy: a flood of visitors can bring it about),
  // counted.
  std::size_t max_in_flight = 1024;
  // Open connections over the verdict listeners. At the bound a new one takes
  // the slot of the connection idle longest among those that never sent a
  // request and those of untrusted peers (a trusted proxy's kept connection
  // only for another trusted peer's); a connection with a request in progress
  // keeps its slot. With none to close, the new one is closed at once,
  // counted. The operations listener has its own 64, shared the same way.
  std::size_t max_connections = 4096;
  // The bytes that all requests in progress may hold together (read buffers as
  // they grow); a request that would go beyond gets the overload answer (503
  // and a close when not even its target is known), counted. Without it the
  // worst case is max_connections × header_limit, over 4 GiB.
  std::size_t request_bytes_limit = std::size_t{256} << 20;
  // Request line plus headers. The proxies accept more than nginx's 4 × 8 KiB
  // from a visitor and pass it on: Go's servers (Caddy, Traefik) take 1 MiB plus
  // 4 KiB, Envoy 60 KiB; so the gate takes 1 MiB + 64 KiB, never less than a
  // proxy accepted.
  std::uint32_t header_limit = (1u << 20) + (64u << 10);
  // A body (the proxies send none) is read and discarded up to this.
  std::uint64_t body_limit = 1u << 20;
  // From the first byte of a request to its last header byte; also how long a
  // new connection may wait before its first request.
  milliseconds header_timeout{10'000};
  // A keep-alive connection with no request: above nginx's upstream
  // keepalive_timeout (60 s), so that nginx always closes first and never
  // sends on a connection the gate is closing.
  milliseconds idle_timeout{75'000};
  // The operations listener's keep-alive: the probes and a scraper reconnect
  // cheaply, and its 64 slots must not stay with idle connections.
  milliseconds ops_idle_timeout{5'000};
  // SIGTERM: stop accepting, finish what is in progress, at most this long.
  milliseconds drain_timeout{10'000};

  // The clock of the replay store and the verdict cache, which their ages are
  // measured on; empty: the steady clock. Tests move one of their own by hand,
  // so that an entry's expiry is a step of theirs, never a wait.
  std::function<milliseconds()> store_clock;
  // The clock and the writer of the failure lines; empty: the steady clock and
  // standard error. Tests read the lines and move the interval by hand.
  FailureLog::Now log_clock;
  FailureLog::Sink log_sink;
};

// The first problem found: the core's Validate() and the server's own keys.
[[nodiscard]] base::Error Validate(const ServerConfig& config);

// Opens the decision log (none when empty or "-") as Server::Start would, so
// that --check-config refuses what a start would; a file it had to create is
// removed again.
[[nodiscard]] base::Error CheckDecisionLog(const std::string& path);

// The CPUs a cgroup v2 "cpu.max" line ("max PERIOD" or "QUOTA PERIOD") allows,
// rounded up and at least 1; 0 when it sets no limit or cannot be read.
unsigned CpusFromQuota(std::string_view cpu_max);
// What threads = 0 means: the CPUs this process may run on (its affinity
// mask), no more than its cgroup's CPU quota allows, at least 1.
unsigned UsableCpus();

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_SERVER_CONFIG_H_
