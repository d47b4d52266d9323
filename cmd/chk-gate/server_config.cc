#include "cmd/chk-gate/server_config.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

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
  for (const std::string& address : config.spop_listen) {
    if (base::Error err = CheckListenAddress(address)) {
      return base::Error::New(base::StrCat("spop_listen: ", err.Message()));
    }
  }
  if (!config.unix_group.empty()) {
    unsigned gid = 0;
    if (base::Error err = LookUpGroup(config.unix_group, &gid)) return err;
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

// Opens the decision log as the start would, so that a check refuses what the
// start would; a file the check had to create is removed again.
base::Error CheckDecisionLog(const std::string& path) {
  if (path.empty() || path == "-") return {};
  // O_NONBLOCK: a FIFO without a reader must not hang the check.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
    created = fd >= 0;
  }
  if (fd < 0 && errno != ENXIO) {
    return base::Error::New(base::StrCat("decision_log ", path, ": ", std::strerror(errno)));
  }
  if (fd >= 0) ::close(fd);
  if (created) ::unlink(path.c_str());
  return {};
}

unsigned CpusFromQuota(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view quota_text = cpu_max.substr(0, space);
  const std::string_view period_text = cpu_max.substr(space + 1);
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  const auto parse = [](std::string_view t, std::uint64_t* v) {
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *v);
    return ec == std::errc() && end == t.data() + t.size();
  };
  if (!parse(quota_text, &quota) || !parse(period_text, &period) || period == 0) return 0;
  const std::uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, 1024));
}

unsigned UsableCpus() {
  unsigned n = std::thread::hardware_concurrency();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    n = static_cast<unsigned>(CPU_COUNT(&set));
  }
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string line;
  if (in && std::getline(in, line)) {
    if (const unsigned quota = CpusFromQuota(line); quota != 0)
      n = n == 0 ? quota : std::min(n, quota);
  }
  return std::clamp(n, 1u, 1024u);
}

}  // namespace gatesrv
