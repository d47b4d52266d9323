// One exchange with the daemon, per call, five ways, against the same daemon
// (its socket in CHK_BENCH_SOCKET, started and pinned by scripts/bench.sh):
//   BM_Raw       raw system calls, no library: socket, connect, write, read,
//                close; the floor of one exchange
//   BM_Cxx       client::Check, the C++ call
//   BM_C         chk_exchange_run, the C call (one request and exchange object
//                reused, as a server would)
//   BM_Process   one chk process (CHK_BENCH_CHK: its path), spawned and waited for
//   BM_Loop64    the C non-blocking form, 64 exchanges in flight on one thread
//                with epoll, and BM_RawLoop64 the same with raw system calls
// Every answer is checked (the daemon answers DENY for 1.2.3.4).
//
//   exchange_bench [Google Benchmark flags]
//   exchange_bench --count=N --mode=raw|cxx|c|loop64|rawloop64|rawloop64edge
//     runs N exchanges of one kind and nothing else, for counting instructions
//     and system calls per exchange from outside.
#include <benchmark/benchmark.h>
#include <chk/client.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"

extern char** environ;

namespace {

// The request frame for 1.2.3.4 and the daemon's DENY answer to it.
constexpr std::array<uint8_t, 23> kRequest = {0x00, 0x15, 0x0a, 0x07, 0x31, 0x2e, 0x32, 0x2e,
                                              0x33, 0x2e, 0x34, 0x12, 0x00, 0x1a, 0x00, 0x22,
                                              0x00, 0x32, 0x00, 0x3a, 0x00, 0x42, 0x00};
constexpr int kDeny = 2;
constexpr int kInFlight = 64;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "exchange_bench: %s\n", what);
  std::exit(1);
}

std::string SocketPath() {
  const char* s = std::getenv("CHK_BENCH_SOCKET");
  if (s == nullptr || *s == '\0') Die("set CHK_BENCH_SOCKET to the stub daemon's socket");
  return s;
}

sockaddr_un Address(const std::string& path, socklen_t* len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof(a.sun_path)) Die("socket path too long");
  std::memcpy(a.sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (path[0] == '@') {
    a.sun_path[0] = '\0';
    --*len;
  }
  return a;
}

// The answer's action, from the frame's payload (field 3 as one byte, the
// layout the stub daemon writes for a short address); -1 when it is not there.
int ActionOf(const uint8_t* p, std::size_t n) {
  for (std::size_t i = 2; i + 1 < n; ++i) {
    if (p[i] == 0x18) return p[i + 1];
  }
  return -1;
}

// ---- Raw system calls ------------------------------------------------------

int RawExchange(const sockaddr_un& addr, socklen_t len) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) Die("connect");
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    Die("send");
  }
  uint8_t buf[512];
  std::size_t got = 0;
  while (got < 2 || got < 2 + (std::size_t{buf[0]} << 8 | buf[1])) {
    const ssize_t n = ::read(fd, buf + got, sizeof(buf) - got);
    if (n <= 0) Die("read");
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ActionOf(buf, got);
}

// ---- The library -----------------------------------------------------------

int CxxExchange(const std::string& path) {
  client::Result r = client::Check(path, "1.2.3.4");
  if (r.outcome != client::Outcome::kAnswered) Die("C++ exchange failed");
  return static_cast<int>(r.response.Action);
}

struct CObjects {
  chk_request* req = chk_request_new();
  chk_exchange* x = chk_exchange_new();
  CObjects() {
    if (req == nullptr || x == nullptr || chk_request_set_ip(req, "1.2.3.4", 7) != CHK_OK) {
      Die("C objects");
    }
  }
  ~CObjects() {
    chk_exchange_free(x);
    chk_request_free(req);
  }
};

int CExchange(CObjects& c, const std::string& path) {
  if (chk_exchange_run(c.x, path.data(), path.size(), c.req, 10000) != CHK_ANSWERED) {
    Die("C exchange failed");
  }
  return chk_response_action(chk_exchange_response(c.x));
}

// ---- Event loops: `count` exchanges, kInFlight at a time -------------------

void CLoop(const std::string& path, long count) {
  CObjects shared;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<chk_exchange*> xs(kInFlight);
  long started = 0;
  long done = 0;
  auto start = [&](int i) {
    chk_exchange* x = xs[static_cast<std::size_t>(i)];
    if (chk_exchange_start(x, path.data(), path.size(), shared.req, 10000) != CHK_PENDING) {
      Die("start");
    }
    ++started;
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(chk_exchange_events(x));
    ev.data.u32 = static_cast<uint32_t>(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, chk_exchange_fd(x), &ev) != 0) Die("epoll_ctl");
  };
  for (int i = 0; i < kInFlight; ++i) {
    xs[static_cast<std::size_t>(i)] = chk_exchange_new();
    if (started < count) start(i);
  }
  epoll_event evs[kInFlight];
  while (done < count) {
    const int n = ::epoll_wait(ep, evs, kInFlight, 10000);
    if (n <= 0) Die("epoll_wait");
    for (int k = 0; k < n; ++k) {
      const int i = static_cast<int>(evs[k].data.u32);
      chk_exchange* x = xs[static_cast<std::size_t>(i)];
      const int fd = chk_exchange_fd(x);
      const int r = chk_exchange_advance(x);
      if (r == CHK_PENDING) {
        epoll_event ev{};
        ev.events = static_cast<uint32_t>(chk_exchange_events(x));
        ev.data.u32 = static_cast<uint32_t>(i);
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        continue;
      }
      if (r != CHK_ANSWERED || chk_response_action(chk_exchange_response(x)) != kDeny) {
        Die("loop exchange failed");
      }
      ++done;  // the closed descriptor left the epoll set by itself
      if (started < count) start(i);
    }
  }
  for (chk_exchange* x : xs) chk_exchange_free(x);
  ::close(ep);
}

// edge: register as nginx's epoll module registers a connection (both
// directions, edge-triggered, with EPOLLRDHUP), the way an event loop that
// keeps its registrations waits, instead of EPOLLIN alone.
void RawLoop(const sockaddr_un& addr, socklen_t len, long count, bool edge = false) {
  struct Slot {
    int fd = -1;
    std::size_t got = 0;
    uint8_t buf[512];
  };
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Slot> slots(kInFlight);
  long started = 0;
  long done = 0;
  auto start = [&](int i) {
    Slot& s = slots[static_cast<std::size_t>(i)];
    s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0 || ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
        ::send(s.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(kRequest.size())) {
      Die("raw start");
    }
    s.got = 0;
    ++started;
    epoll_event ev{};
    ev.events = edge ? EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET : EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev) != 0) Die("epoll_ctl");
  };
  for (int i = 0; i < kInFlight && started < count; ++i) start(i);
  epoll_event evs[kInFlight];
  while (done < count) {
    const int n = ::epoll_wait(ep, evs, kInFlight, 10000);
    if (n <= 0) Die("epoll_wait");
    for (int k = 0; k < n; ++k) {
      const int i = static_cast<int>(evs[k].data.u32);
      Slot& s = slots[static_cast<std::size_t>(i)];
      if ((evs[k].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) continue;
      const ssize_t r = ::read(s.fd, s.buf + s.got, sizeof(s.buf) - s.got);
      if (r < 0 && edge && errno == EAGAIN) continue;
      if (r <= 0) Die("raw read");
      s.got += static_cast<std::size_t>(r);
      // Edge-triggered too, more of the answer arriving is a new edge.
      if (s.got < 2 || s.got < 2 + (std::size_t{s.buf[0]} << 8 | s.buf[1])) continue;
      if (ActionOf(s.buf, s.got) != kDeny) Die("raw loop answer");
      ::close(s.fd);
      ++done;
      if (started < count) start(i);
    }
  }
  ::close(ep);
}

// ---- Google Benchmark cases ------------------------------------------------

void BM_Raw(benchmark::State& state) {
  socklen_t len;
  const sockaddr_un addr = Address(SocketPath(), &len);
  for (auto _ : state) {
    if (RawExchange(addr, len) != kDeny) Die("raw answer");
  }
}

void BM_Cxx(benchmark::State& state) {
  const std::string path = SocketPath();
  for (auto _ : state) {
    if (CxxExchange(path) != kDeny) Die("C++ answer");
  }
}

void BM_C(benchmark::State& state) {
  const std::string path = SocketPath();
  CObjects c;
  for (auto _ : state) {
    if (CExchange(c, path) != kDeny) Die("C answer");
  }
}

void BM_Process(benchmark::State& state) {
  const char* chk = std::getenv("CHK_BENCH_CHK");
  if (chk == nullptr) Die("set CHK_BENCH_CHK to the chk binary");
  const std::string path = SocketPath();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(chk), const_cast<char*>("-s"),
                             const_cast<char*>(path.c_str()), const_cast<char*>("1.2.3.4"),
                             nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, chk, &fa, nullptr, argv.data(), environ) != 0) Die("spawn");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != kDeny) {
      Die("chk process");
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The loops run `kBatch` exchanges per iteration; the rate is per exchange.
constexpr long kBatch = 1024;

void BM_Loop64(benchmark::State& state) {
  const std::string path = SocketPath();
  for (auto _ : state) CLoop(path, kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RawLoop64(benchmark::State& state) {
  socklen_t len;
  const sockaddr_un addr = Address(SocketPath(), &len);
  for (auto _ : state) RawLoop(addr, len, kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_Raw)->UseRealTime();
BENCHMARK(BM_Cxx)->UseRealTime();
BENCHMARK(BM_C)->UseRealTime();
BENCHMARK(BM_Process)->UseRealTime();
BENCHMARK(BM_Loop64)->UseRealTime();
BENCHMARK(BM_RawLoop64)->UseRealTime();

// --count=N --mode=M: N exchanges of one kind, nothing else.
int CountMode(long count, std::string_view mode) {
  const std::string path = SocketPath();
  socklen_t len;
  const sockaddr_un addr = Address(path, &len);
  if (mode == "raw") {
    for (long i = 0; i < count; ++i) RawExchange(addr, len);
  } else if (mode == "cxx") {
    for (long i = 0; i < count; ++i) CxxExchange(path);
  } else if (mode == "c") {
    CObjects c;
    for (long i = 0; i < count; ++i) CExchange(c, path);
  } else if (mode == "loop64") {
    if (count > 0) CLoop(path, count);
  } else if (mode == "rawloop64") {
    if (count > 0) RawLoop(addr, len, count);
  } else if (mode == "rawloop64edge") {
    if (count > 0) RawLoop(addr, len, count, true);
  } else {
    Die("--mode: raw, cxx, c, loop64, rawloop64 or rawloop64edge");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  long count = -1;
  std::string_view mode;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--count=")) count = std::strtol(argv[i] + 8, nullptr, 10);
    if (a.starts_with("--mode=")) mode = a.substr(7);
  }
  if (count >= 0) return CountMode(count, mode);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
