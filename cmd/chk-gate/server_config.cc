#include "cmd/chk-gate/server_config.h"

#include "cmd/chk-gate/listen.h"
#include "internal/base/strcat.h"

namespace gatesrv {

base::Error Validate(const ServerConfig& config) {
  if (base::Error err = gate::Validate(config.core)) return err;
  if (config.listen.empty()) return base::Error::New("listen: at least one verdict listener");
  for (const std::string& address : config.listen) {
    if (base::Error err = CheckListenAddress(address)) return err;
    if (address == config.ops_listen && !address.ends_with(":0")) {
      return base::Error::New(
          base::StrCat("ops_listen ", address, ": must differ from every verdict listener"));
    }
  }
  if (!config.ops_listen.empty()) {
    if (base::Error err = CheckListenAddress(config.ops_listen)) return err;
  }
  if (config.daemon_socket.empty()) return base::Error::New("daemon_socket: empty");
  if (config.exchange_timeout.count() <= 0) {
    return base::Error::New("exchange_timeout: must be above 0");
  }
  if (config.max_in_flight == 0) return base::Error::New("max_in_flight: must be above 0");
  if (config.max_connections == 0) return base::Error::New("max_connections: must be above 0");
  if (config.header_limit < 8192) {
    return base::Error::New("header_limit: at least 8192 bytes (a proxy's own smallest)");
  }
  if (config.header_timeout.count() <= 0 || config.idle_timeout.count() <= 0 ||
      config.ops_idle_timeout.count() <= 0) {
    return base::Error::New("header_timeout, idle_timeout, ops_idle_timeout: must be above 0");
  }
  // One request's read buffer must fit, or every large request is refused.
  if (config.request_bytes_limit < 2 * std::size_t{config.header_limit}) {
    return base::Error::New("request_bytes_limit: at least twice header_limit");
  }
  if (config.threads > 1024) return base::Error::New("threads: at most 1024");
  return {};
}

}  // namespace gatesrv
