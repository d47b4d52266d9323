#include "internal/testing/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace testing_util {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "child process: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

int OpenStream(Stream s, const char* name) {
  switch (s) {
    case Stream::kCapture: {
      int fd = ::memfd_create(name, MFD_CLOEXEC);
      if (fd < 0) Die("memfd_create");
      return fd;
    }
    case Stream::kDevFull: {
      int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (fd < 0) Die("open /dev/full");
      return fd;
    }
    case Stream::kDevNull: {
      int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) Die("open /dev/null");
      return fd;
    }
    case Stream::kBrokenPipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) Die("pipe2");
      ::close(p[0]);
      return p[1];
    }
    case Stream::kClosed:
      return -1;
  }
  return -1;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int in_fd, int out_fd, int err_fd,
                            const SpawnOptions& o) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaction(sig, &dfl, nullptr);

  if (::dup2(in_fd, 0) < 0) _exit(120);
  if (out_fd >= 0) {
    if (::dup2(out_fd, 1) < 0) _exit(120);
  } else {
    ::close(1);
  }
  if (err_fd >= 0) {
    if (::dup2(err_fd, 2) < 0) _exit(120);
  } else {
    ::close(2);
  }
  if (o.gid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*o.gid) != 0) _exit(121);
  }
  if (o.uid && ::setuid(*o.uid) != 0) _exit(121);
  if (o.traced && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(122);
  ::execve(argv[0], argv, envp);
  _exit(127);
}

pid_t Spawn(char* const* argv, char* const* envp, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addclose(&fa, 1);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  } else {
    posix_spawn_file_actions_addclose(&fa, 2);
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t dfl;
  sigemptyset(&dfl);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD}) sigaddset(&dfl, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, argv[0], &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (e != 0) {
    errno = e;
    Die("posix_spawn");
  }
  return pid;
}

}  // namespace

std::string Outcome::Describe() const {
  if (hung) return "hung (killed by the watchdog)";
  if (exited) return "exit " + std::to_string(status);
  return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& entries) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& add : entries) {
      const std::size_t eq = add.find('=');
      replaced =
          replaced || entry.substr(0, entry.find('=')) == std::string_view(add).substr(0, eq);
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), entries.begin(), entries.end());
  return env;
}

Child::Child(const SpawnOptions& o) {
  std::vector<char*> argv;
  for (const std::string& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = EnvironmentWith(o.env);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) Die("open /dev/null");
  const int out_fd = OpenStream(o.out, "chk-out");
  int err_fd = -1;
  if (o.err == Stream::kCapture && !o.err_file.empty()) {
    err_fd = ::open(o.err_file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0) Die("open the error file");
  } else {
    err_fd = OpenStream(o.err, "chk-err");
  }
  started_ = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (o.uid || o.gid || o.traced) {
    pid = ::fork();
    if (pid < 0) Die("fork");
    if (pid == 0) ExecChild(argv.data(), envp.data(), in_fd, out_fd, err_fd, o);
  } else {
    // Without a step of our own between fork and exec, posix_spawn: it does not
    // copy this process's page tables, which a sanitizer build makes large, so
    // that many children start quickly.
    pid = Spawn(argv.data(), envp.data(), in_fd, out_fd, err_fd);
  }
  ::close(in_fd);
  pid_ = pid;
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0) Die("pidfd_open");
  if (o.out == Stream::kCapture) {
    out_fd_ = out_fd;
  } else if (out_fd >= 0) {
    ::close(out_fd);
  }
  if (o.err == Stream::kCapture) {
    err_fd_ = err_fd;
  } else if (err_fd >= 0) {
    ::close(err_fd);
  }
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(other.pidfd_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      started_(other.started_) {
  other.pid_ = -1;
  other.pidfd_ = other.out_fd_ = other.err_fd_ = -1;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    (void)Reap(true);
  }
  for (int fd : {pidfd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool Child::WaitEnded(std::chrono::milliseconds for_at_most) {
  if (pid_ <= 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + for_at_most;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) Die("poll pidfd");
  }
}

Outcome Child::Wait(std::chrono::milliseconds watchdog) {
  if (pid_ <= 0) return {};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      started_ + watchdog - std::chrono::steady_clock::now());
  if (WaitEnded(std::max(left, std::chrono::milliseconds(0)))) return Reap(false);
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  return Reap(true);
}

Outcome Child::Reap(bool hung) {
  Outcome r;
  int st = 0;
  rusage ru{};
  while (::wait4(pid_, &st, 0, &ru) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  pid_ = -1;
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  r.hung = hung;
  if (!hung && WIFEXITED(st)) {
    r.exited = true;
    r.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.signal = WTERMSIG(st);
  }
  r.max_rss_kib = ru.ru_maxrss;
  r.out = OutSoFar();
  r.err = ErrSoFar();
  return r;
}

std::string Child::OutSoFar() const { return out_fd_ >= 0 ? ReadAll(out_fd_) : ""; }
std::string Child::ErrSoFar() const { return err_fd_ >= 0 ? ReadAll(err_fd_) : ""; }

Outcome RunChild(const SpawnOptions& options, std::chrono::milliseconds watchdog) {
  Child c(options);
  return c.Wait(watchdog);
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[8192];
  off_t off = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof(buf), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  return s;
}

}  // namespace testing_util
