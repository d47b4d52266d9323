// The stub daemon as a separate process (`chk-stubd`), so that a test can stop it
// with signals, count its descriptors and threads, and see its exit status (in
// the sanitizer build, LeakSanitizer's verdict at exit).
#ifndef CHK_TESTS_RELIABILITY_STUBD_H_
#define CHK_TESTS_RELIABILITY_STUBD_H_

#include <string>
#include <vector>

#include "tests/reliability/proc.h"

namespace reliability {

class StubdProcess {
 public:
  // Starts chk-stubd on `socket` with these extra arguments and waits until it
  // listens. Its log (one line per connection) is kept. Aborts the test program
  // when the daemon does not come up within the watchdog.
  StubdProcess(const std::string& socket, std::vector<std::string> args);

  pid_t pid() const { return child_.pid(); }
  // Its log so far.
  std::string Log() const { return child_.ErrSoFar(); }
  // SIGTERM, then the outcome (exit 0 expected, nothing from LeakSanitizer).
  Outcome Stop();

 private:
  TempDir log_dir_;  // before child_: the log file is opened when the child starts
  Child child_;
};

}  // namespace reliability

#endif  // CHK_TESTS_RELIABILITY_STUBD_H_
