#include "internal/testing/stub_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "internal/base/io.h"
#include "internal/frame/frame.h"
#include "internal/testing/hex.h"

namespace testing_util {

namespace {

constexpr std::size_t kMaxRequestFrame = frame::kFrameHeaderSize + frame::kMaxPayloadSize;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string SysError(std::string_view what) {
  std::string s(what);
  s += ": ";
  s += std::strerror(errno);
  return s;
}

}  // namespace

int32_t VerdictTable::Lookup(std::string_view ip) const {
  auto it = actions.find(ip);
  return it == actions.end() ? default_action : it->second;
}

std::optional<int32_t> ParseAction(std::string_view text) {
  if (auto v = msg::Response_Action_value.Find(text)) return *v;
  int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

base::Error ParseVerdicts(std::string_view text, VerdictTable* table) {
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    std::size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t sep = line.find_first_of(" \t");
    std::optional<int32_t> action;
    if (sep != std::string_view::npos) action = ParseAction(Trim(line.substr(sep)));
    if (!action) {
      return base::Error::New("verdict table line " + std::to_string(line_no) +
                              ": want \"ADDRESS ACTION\", got \"" + std::string(line) + "\"");
    }
    std::string_view address = line.substr(0, sep);
    if (address == "*") {
      table->default_action = *action;
    } else {
      table->actions[std::string(address)] = *action;
    }
  }
  return {};
}

msg::Response Answer(const VerdictTable& table, std::span<const uint8_t> request) {
  msg::Request req;
  msg::Response resp;
  if (req.Unmarshal(request)) {
    resp.Status = msg::Response_Status::FAIL;
    resp.Action = msg::Response_Action::BADREQ;
    return resp;
  }
  resp.Ip = req.Ip;
  resp.Status = msg::Response_Status::OK;
  resp.Action = static_cast<msg::Response_Action>(table.Lookup(req.Ip));
  return resp;
}

std::unique_ptr<StubDaemon> StubDaemon::Listen(Options options, base::Error* err) {
  std::unique_ptr<StubDaemon> d(new StubDaemon());
  d->path_ = options.path;
  d->script_ = std::move(options.script);
  d->log_fd_ = options.log_fd;
  d->record_path_ = options.record_path;
  const std::string& path = d->path_;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const bool abstract = !path.empty() && path[0] == '@';
  if (path.empty() || path.size() > sizeof(addr.sun_path) ||
      (!abstract && path.size() == sizeof(addr.sun_path))) {
    *err = base::Error::New("bad socket path \"" + path + "\"");
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (abstract) {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
    // Replace a socket file left by an earlier run, but nothing else.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        *err = base::Error::New(path + " exists and is not a socket");
        return nullptr;
      }
      ::unlink(path.c_str());
    }
  }
  if (::pipe2(d->stop_pipe_, O_CLOEXEC) != 0) {
    *err = base::Error::New(SysError("pipe"));
    return nullptr;
  }
  d->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d->listen_fd_ < 0) {
    *err = base::Error::New(SysError("socket"));
    return nullptr;
  }
  if (::bind(d->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    *err = base::Error::New(SysError("bind " + path));
    return nullptr;
  }
  if (::listen(d->listen_fd_, SOMAXCONN) != 0) {
    *err = base::Error::New(SysError("listen " + path));
    if (!abstract) ::unlink(path.c_str());
    return nullptr;
  }
  return d;
}

std::unique_ptr<StubDaemon> StubDaemon::StartInTempDir(StubScript script) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/chk-stub.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  base::Error err;
  auto d = Listen(
      {.path = dir + "/stub.sock", .script = std::move(script), .log_fd = -1, .record_path = {}},
      &err);
  if (!d) {
    std::fprintf(stderr, "stub daemon: %.*s\n", static_cast<int>(err.Message().size()),
                 err.Message().data());
    std::abort();
  }
  d->temp_dir_ = dir;
  d->Serve();
  return d;
}

StubDaemon::~StubDaemon() {
  Stop();
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

void StubDaemon::Serve() {
  std::lock_guard lock(mu_);
  if (serving_ || stopped_) return;
  serving_ = true;
  acceptor_ = std::make_unique<std::thread>([this] { AcceptLoop(); });
}

void StubDaemon::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (stop_pipe_[1] >= 0) {
    // Never drained: every wait sees the read end readable from now on.
    char b = 'x';
    ssize_t ignored = ::write(stop_pipe_[1], &b, 1);
    (void)ignored;
  }
  if (acceptor_) acceptor_->join();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return active_ == 0; });
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    if (!path_.empty() && path_[0] != '@') ::unlink(path_.c_str());
  }
  if (!temp_dir_.empty()) ::rmdir(temp_dir_.c_str());
}

void StubDaemon::SetScript(StubScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

bool StubDaemon::WaitAccepted(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool StubDaemon::WaitServed(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return served_ >= count; });
}

std::vector<std::vector<uint8_t>> StubDaemon::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool StubDaemon::WaitFor(int fd, short events, std::chrono::milliseconds timeout, bool* ready) {
  pollfd p[2] = {{fd, events, 0}, {stop_pipe_[0], POLLIN, 0}};
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  for (;;) {
    int r = ::poll(p, 2, ms);
    if (r < 0 && errno == EINTR) continue;
    if (p[1].revents != 0) return false;
    *ready = r > 0 && p[0].revents != 0;
    return true;
  }
}

void StubDaemon::Log(const std::string& line) {
  if (log_fd_ < 0) return;
  base::WriteFd(log_fd_, "chk-stubd: " + line + "\n");
}

void StubDaemon::AcceptLoop() {
  for (;;) {
    bool ready = false;
    if (!WaitFor(listen_fd_, POLLIN, std::chrono::milliseconds(-1), &ready)) return;
    if (!ready) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;  // EAGAIN after a client gave up, EMFILE, ...
    StubScript script;
    {
      std::lock_guard lock(mu_);
      script = script_;
      ++active_;
      ++accepted_;
      cv_.notify_all();
    }
    std::thread([this, fd, s = std::move(script)]() mutable {
      ServeConn(fd, std::move(s));
    }).detach();
  }
}

void StubDaemon::ServeConn(int fd, StubScript script) {
  constexpr std::chrono::milliseconds kForever(-1);
  std::vector<uint8_t> got;
  bool whole_request = false;
  bool alive = true;  // not stopped
  std::string note;

  auto send_all = [&](std::span<const uint8_t> data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data = data.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        bool ready = false;
        if (!WaitFor(fd, POLLOUT, kForever, &ready)) return alive = false;
        continue;
      }
      note += " (send: " + std::string(std::strerror(errno)) + ")";
      return false;
    }
    return true;
  };

  if (script.end == StubScript::End::kReset) {
    // Look at the request without taking it: the unread bytes make the close a reset.
    bool ready = false;
    alive = WaitFor(fd, POLLIN, kForever, &ready);
    if (alive) {
      got.resize(kMaxRequestFrame);
      ssize_t n = ::recv(fd, got.data(), got.size(), MSG_PEEK | MSG_DONTWAIT);
      got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  } else if (script.read_request) {
    uint8_t buf[4096];
    while (alive) {
      if (got.size() >= frame::kFrameHeaderSize &&
          got.size() >= frame::kFrameHeaderSize + frame::FrameLength(got[0], got[1])) {
        whole_request = true;
        break;
      }
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) break;
      bool ready = false;
      alive = WaitFor(fd, POLLIN, kForever, &ready);
    }
  }

  // The bytes to send.
  std::vector<uint8_t> out;
  if (script.raw) {
    out = *script.raw;
    note = "sent " + std::to_string(out.size()) + " raw bytes";
  } else if (whole_request || !script.read_request) {
    std::span<const uint8_t> payload;
    if (whole_request) {
      payload = std::span(got).subspan(frame::kFrameHeaderSize, frame::FrameLength(got[0], got[1]));
    }
    msg::Response resp = Answer(script.verdicts, payload);
    note = resp.Action == msg::Response_Action::BADREQ && resp.Ip.empty()
               ? "bad request, answered BADREQ"
               : "answered " + resp.Ip + " with " + msg::String(resp.Action);
    auto [encoded, err] = resp.Marshal();
    if (script.length_field) encoded.resize(*script.length_field);
    std::size_t len =
        encoded.size() <= frame::kMaxPayloadSize ? encoded.size() : frame::kMaxPayloadSize;
    encoded.resize(len);
    for (int i = 0; i < script.frames; ++i) {
      uint8_t head[frame::kFrameHeaderSize];
      frame::PutFrameLength(head, len);
      out.insert(out.end(), head, head + frame::kFrameHeaderSize);
      out.insert(out.end(), encoded.begin(), encoded.end());
    }
  } else {
    note = "client closed before a whole request";
  }
  if (script.close_after && *script.close_after < out.size()) {
    out.resize(*script.close_after);
    note += ", cut to " + std::to_string(out.size()) + " bytes";
  }

  std::span<const uint8_t> rest(out);
  const std::size_t step = script.chunk == 0 ? rest.size() : script.chunk;
  while (alive && !rest.empty()) {
    if (script.delay.count() > 0) {
      bool ready = false;
      if (!WaitFor(-1, 0, script.delay, &ready)) {
        alive = false;
        break;
      }
    }
    const std::size_t n = std::min(step, rest.size());
    if (!send_all(rest.first(n))) break;
    rest = rest.subspan(n);
  }

  if (alive && script.end == StubScript::End::kHold) {
    // Until the client goes away (or the stub stops).
    uint8_t buf[4096];
    for (;;) {
      bool ready = false;
      if (!WaitFor(fd, POLLIN, kForever, &ready)) break;
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  if (script.end == StubScript::End::kReset) note += ", reset";
  ::close(fd);

  Log(note);
  std::lock_guard lock(mu_);
  if (!record_path_.empty()) {
    if (FILE* f = std::fopen(record_path_.c_str(), "a")) {
      std::fprintf(f, "%s\n", ToHex(got).c_str());
      std::fclose(f);
    }
  }
  requests_.push_back(std::move(got));
  ++served_;
  --active_;
  cv_.notify_all();
}

}  // namespace testing_util
