#include "tests/reliability/stubd.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace reliability {

namespace {

SpawnOptions StubdOptions(const std::string& socket, std::vector<std::string> args,
                          const std::string& log) {
  SpawnOptions o;
  o.argv = {StubdBinary(), "-s", socket};
  for (std::string& a : args) o.argv.push_back(std::move(a));
  o.out = Stream::kDevNull;
  o.err_file = log;
  return o;
}

}  // namespace

StubdProcess::StubdProcess(const std::string& socket, std::vector<std::string> args)
    : child_(StubdOptions(socket, std::move(args), log_dir_.File("stubd.log"))) {
  // It says so on its log once it listens and serves.
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (child_.ErrSoFar().find("chk-stubd: listening on") == std::string::npos) {
    if (child_.WaitEnded(std::chrono::milliseconds(0)) ||
        std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "chk-stubd did not come up: %s\n", child_.ErrSoFar().c_str());
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Outcome StubdProcess::Stop() {
  ::kill(child_.pid(), SIGCONT);  // in case a test left it stopped
  ::kill(child_.pid(), SIGTERM);
  // The watchdog runs from now: the daemon has lived as long as the test.
  if (!child_.WaitEnded(kWatchdog)) return child_.Wait(std::chrono::milliseconds(0));
  return child_.Wait();
}

}  // namespace reliability
