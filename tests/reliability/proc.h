// Child processes for the reliability tests: the real `chk` binary and the stub
// daemon, run through the shared child-process helper.
#ifndef CHK_TESTS_RELIABILITY_PROC_H_
#define CHK_TESTS_RELIABILITY_PROC_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/testing/process.h"
#include "internal/testing/temp_dir.h"

namespace reliability {

using testing_util::Child;
using testing_util::kWatchdog;
using testing_util::Outcome;
using testing_util::ReadAll;
using testing_util::RunChild;
using testing_util::SpawnOptions;
using testing_util::Stream;
using testing_util::TempDir;

// The built `chk` and `chk-stubd` (compile definitions from the build).
const char* ChkBinary();
const char* StubdBinary();

// `chk` with these arguments (after the program name), streams captured.
SpawnOptions Chk(std::vector<std::string> args);

// An environment entry that keeps the sanitizer build's leak check from running
// at the child's exit (the given ASAN_OPTIONS kept): for children whose exit is
// traced (the check cannot run under a tracer) or that run by the thousand.
std::string NoLeakCheckAtExit();

// Entries in /proc/<pid>/fd and /proc/<pid>/task; -1 when unreadable.
int CountFds(pid_t pid);
int CountThreads(pid_t pid);

}  // namespace reliability

#endif  // CHK_TESTS_RELIABILITY_PROC_H_
