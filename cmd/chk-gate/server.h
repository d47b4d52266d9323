// The chk-gate server: HTTP/1.1 with keep-alive on the configured listeners,
// one event loop per thread, each connection's daemon exchange on its own
// loop. Tests start and stop it in-process; main.cc runs one until SIGTERM.
// Boost stays behind this header: only server.cc includes it.
#ifndef CHK_CMD_CHK_GATE_SERVER_H_
#define CHK_CMD_CHK_GATE_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/chk-gate/server_config.h"
#include "internal/base/error.h"

namespace gatesrv {

class Metrics;

class Server {
 public:
  // `config` passed Validate().
  explicit Server(const ServerConfig& config);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every listener and starts the loops; on an error nothing is left
  // listening.
  [[nodiscard]] base::Error Start();
  // The listeners as bound ("127.0.0.1:40123", "unix:/run/x.sock"), in the
  // configuration's order; valid after Start.
  const std::vector<std::string>& verdict_addresses() const;
  const std::string& ops_address() const;  // empty without an ops listener
  // HAProxy's agent listeners as bound (spop_listen), valid after Start.
  const std::vector<std::string>& agent_addresses() const;
  const Metrics& metrics() const;

  // Graceful drain: stops accepting, closes idle connections, lets the
  // requests in progress finish (each then closes its connection), waits up to
  // drain_timeout for the last one, then ends the loops. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_SERVER_H_
