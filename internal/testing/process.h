// Child processes for tests: a built program started with chosen standard
// streams, watched by a watchdog and reaped with its exit status, output and
// resource use.
#ifndef CHK_INTERNAL_TESTING_PROCESS_H_
#define CHK_INTERNAL_TESTING_PROCESS_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testing_util {

// Every child is killed and reported as hung past this. It only ever decides a
// run that has already gone wrong: far beyond the command's own bound of 10
// seconds on an exchange, and beyond any honest run on a few busy CPUs.
inline constexpr std::chrono::seconds kWatchdog{60};

enum class Stream {
  kCapture,  // into a memory file, read back when the child has ended
  kClosed,   // the descriptor is closed in the child (`>&-`)
  kDevFull,  // /dev/full: every write fails with "no space left on device"
  kDevNull,
  kBrokenPipe,  // a pipe whose reading end is closed: writes fail with EPIPE
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program run
  Stream out = Stream::kCapture;
  Stream err = Stream::kCapture;
  // When set (and we are root), the child drops to this user and group before
  // exec, with no supplementary groups.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // When set, a captured standard error goes to this file, opened for
  // appending: for a child whose threads write concurrently, which a memory
  // file does not keep apart.
  std::string err_file;
  // "NAME=VALUE" entries that replace or add to the environment the child gets.
  std::vector<std::string> env;
  // The child asks to be traced by us (PTRACE_TRACEME) and so stops at exec.
  bool traced = false;
};

struct Outcome {
  bool exited = false;  // ended by exit (else by a signal, or hung)
  int status = -1;      // exit status when exited
  int signal = 0;       // the signal that ended it
  bool hung = false;    // killed by the watchdog
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
  long max_rss_kib = 0;

  // "exit 2", "signal 9", "hung": for failure messages.
  std::string Describe() const;
};

// Our environment with each "NAME=VALUE" of `entries` in place of its name, the
// entries last: what a child is given to run with.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries);

class Child {
 public:
  // Aborts the test program if the child cannot be started.
  explicit Child(const SpawnOptions& options);
  ~Child();  // kills and reaps a child that is still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;

  pid_t pid() const { return pid_; }
  // A descriptor that becomes readable when the child ends.
  int pidfd() const { return pidfd_; }
  bool Running() const { return pid_ > 0; }

  // Waits for the end, at most `watchdog` from the start; past it the child is
  // killed and the outcome marked hung.
  Outcome Wait(std::chrono::milliseconds watchdog = kWatchdog);
  // Waits at most `for_at_most` without killing; true once the child has ended
  // (then Wait returns at once).
  bool WaitEnded(std::chrono::milliseconds for_at_most);
  // The captured streams so far (what the child wrote up to now).
  std::string OutSoFar() const;
  std::string ErrSoFar() const;

 private:
  Outcome Reap(bool hung);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;  // memory files of captured streams
  int err_fd_ = -1;
  std::chrono::steady_clock::time_point started_;
};

// Spawn and Wait.
Outcome RunChild(const SpawnOptions& options, std::chrono::milliseconds watchdog = kWatchdog);

// The whole content of a file descriptor that refers to a regular or memory file.
std::string ReadAll(int fd);

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_PROCESS_H_
