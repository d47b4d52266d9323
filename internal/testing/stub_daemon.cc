#include "internal/testing/stub_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/strcat.h"
#include "internal/frame/frame.h"
#include "internal/testing/hex.h"
#include "internal/unixsock/unixsock.h"

namespace testing_util {

namespace {

constexpr std::size_t kMaxRequestFrame = frame::kFrameHeaderSize + frame::kMaxPayloadSize;
// A connection waits for its client, or for Stop, however long it takes.
constexpr frame::Clock::time_point kNoDeadline = frame::Clock::time_point::max();
constexpr std::chrono::milliseconds kForever(-1);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string SysError(std::string_view what) {
  return base::StrCat(what, ": ", std::strerror(errno));
}

std::optional<int32_t> ParseEnum(std::string_view text, const proto::EnumValueTable& names) {
  if (auto v = names.Find(text)) return *v;
  int32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::optional<msg::Request> Decode(std::span<const uint8_t> payload) {
  msg::Request req;
  if (req.Unmarshal(payload)) return std::nullopt;
  return req;
}

// The log line of an answer.
std::string AnswerNote(const msg::Response& resp, bool decoded) {
  return decoded ? base::StrCat("answered ", resp.Ip, " with ", msg::String(resp.Action))
                 : "bad request, answered BADREQ";
}

// The encoded answer, cut to what a frame can carry.
std::vector<uint8_t> Payload(const msg::Response& resp) {
  auto [encoded, err] = resp.Marshal();
  if (encoded.size() > frame::kMaxPayloadSize) encoded.resize(frame::kMaxPayloadSize);
  return std::move(encoded);
}

// The whole frame of a payload.
std::vector<uint8_t> Framed(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(frame::kFrameHeaderSize + payload.size());
  frame::PutFrameLength(std::span(out).first<frame::kFrameHeaderSize>(), payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + frame::kFrameHeaderSize);
  return out;
}

// The socket file at `path` is replaced only when a connection to it is
// refused: then no daemon listens there. A connection accepted, or one that
// waits in a full listen queue, shows a live daemon, whose file stays.
base::Error RemoveIfStale(const sockaddr_un& addr, socklen_t len, const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error::New(SysError("socket"));
  const int e = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 ? 0 : errno;
  ::close(fd);
  switch (e) {
    case ECONNREFUSED:
      ::unlink(path.c_str());
      return {};
    case ENOENT:  // gone meanwhile
      return {};
    case 0:
    case EAGAIN:
    case EINPROGRESS:
      return base::Error::New(base::StrCat(
          "bind ", path, ": address already in use (a daemon accepts connections there)"));
    default:
      return base::Error::New(base::StrCat(
          path, ": cannot tell whether a daemon listens there: connect: ", std::strerror(e)));
  }
}

}  // namespace

int32_t VerdictTable::Lookup(std::string_view ip) const {
  auto it = actions.find(ip);
  return it == actions.end() ? default_action : it->second;
}

std::optional<int32_t> ParseAction(std::string_view text) {
  return ParseEnum(text, msg::Response_Action_value);
}

std::optional<int32_t> ParseStatus(std::string_view text) {
  return ParseEnum(text, msg::Response_Status_value);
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
      return base::Error::New(base::StrCat("verdict table line ", line_no,
                                           ": want \"ADDRESS ACTION\", got \"", line, "\""));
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

msg::Response Answer(const StubScript& script, const msg::Request* request) {
  msg::Response resp;
  if (request == nullptr) {
    resp.Status = msg::Response_Status::FAIL;
    resp.Action = msg::Response_Action::BADREQ;
    return resp;
  }
  resp = script.reply;
  if (script.echo_ip) resp.Ip = request->Ip;
  resp.Action = static_cast<msg::Response_Action>(script.verdicts.Lookup(request->Ip));
  return resp;
}

bool StubScript::Ordinary() const {
  return read_request && !raw && !length_field && frames == 1 && !close_after && chunk == 0 &&
         delay.count() == 0 && end == End::kClose;
}

std::unique_ptr<StubDaemon> StubDaemon::Listen(Options options, base::Error* err) {
  std::unique_ptr<StubDaemon> d(new StubDaemon());
  d->path_ = options.path;
  d->script_ = std::make_shared<const StubScript>(std::move(options.script));
  d->log_fd_ = options.log_fd;
  d->record_path_ = options.record_path;
  d->loop_ = options.loop;
  d->keep_requests_ = options.keep_requests;
  const std::string& path = d->path_;

  sockaddr_un addr{};
  const auto len = static_cast<socklen_t>(path.empty() ? 0 : unixsock::MakeAddress(path, &addr));
  if (len == 0) {
    *err = base::Error::New(base::StrCat("bad socket path \"", path, "\""));
    return nullptr;
  }
  const bool abstract = addr.sun_path[0] == '\0';
  if (!abstract) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        *err = base::Error::New(base::StrCat(path, " exists and is not a socket"));
        return nullptr;
      }
      if ((*err = RemoveIfStale(addr, len, path))) return nullptr;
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
    // Another daemon bound the path (or the abstract name) first.
    *err = base::Error::New(errno == EADDRINUSE
                                ? base::StrCat("bind ", path, ": address already in use")
                                : SysError(base::StrCat("bind ", path)));
    return nullptr;
  }
  if (!abstract) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      d->file_dev_ = st.st_dev;
      d->file_ino_ = st.st_ino;
    }
  }
  if (::listen(d->listen_fd_, SOMAXCONN) != 0) {
    *err = base::Error::New(SysError(base::StrCat("listen ", path)));
    return nullptr;  // the destructor removes the file
  }
  return d;
}

std::unique_ptr<StubDaemon> StubDaemon::StartInTempDir(StubScript script, bool loop) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/chk-stub.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  base::Error err;
  Options o;
  o.path = dir + "/stub.sock";
  o.script = std::move(script);
  o.loop = loop;
  auto d = Listen(std::move(o), &err);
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
  acceptor_ = std::make_unique<std::thread>([this] { loop_ ? EventLoop() : AcceptLoop(); });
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
    // Wakes the threads that wait inside a frame read or write: they see the
    // end of their connection.
    for (int fd : threads_fds_) ::shutdown(fd, SHUT_RDWR);
    cv_.wait(lock, [this] { return active_ == 0; });
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Only the file that this daemon made: a later daemon may have replaced it.
    struct stat st {};
    if (file_ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == file_dev_ &&
        st.st_ino == file_ino_) {
      ::unlink(path_.c_str());
    }
  }
  if (!temp_dir_.empty()) ::rmdir(temp_dir_.c_str());
}

void StubDaemon::SetScript(StubScript script) {
  auto s = std::make_shared<const StubScript>(std::move(script));
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

bool StubDaemon::WaitAccepted(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

std::size_t StubDaemon::accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool StubDaemon::WaitServed(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return served_ >= count; });
}

std::vector<std::vector<uint8_t>> StubDaemon::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::optional<msg::Request>> StubDaemon::DecodedRequests() const {
  std::lock_guard lock(mu_);
  return decoded_;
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

bool StubDaemon::Stopping() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void StubDaemon::Log(const std::string& line) {
  if (log_fd_ < 0) return;
  base::WriteFd(log_fd_, base::StrCat("chk-stubd: ", line, "\n"));
}

std::shared_ptr<const StubScript> StubDaemon::Accepted(int fd, bool* thread) {
  std::lock_guard lock(mu_);
  ++accepted_;
  cv_.notify_all();
  *thread = !loop_ || !script_->Ordinary();
  if (*thread) {
    ++active_;
    threads_fds_.insert(fd);
  }
  return script_;
}

void StubDaemon::Served(const std::string& note, std::vector<uint8_t> got,
                        std::optional<msg::Request> decoded, bool thread) {
  Log(note);
  std::lock_guard lock(mu_);
  if (!record_path_.empty()) {
    if (FILE* f = std::fopen(record_path_.c_str(), "a")) {
      std::fprintf(f, "%s\n", ToHex(got).c_str());
      std::fclose(f);
    }
  }
  if (keep_requests_) {
    requests_.push_back(std::move(got));
    decoded_.push_back(std::move(decoded));
  }
  ++served_;
  if (thread) --active_;
  cv_.notify_all();
}

void StubDaemon::AcceptLoop() {
  for (;;) {
    bool ready = false;
    if (!WaitFor(listen_fd_, POLLIN, std::chrono::milliseconds(-1), &ready)) return;
    if (!ready) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;  // EAGAIN after a client gave up, EMFILE, ...
    bool thread = true;
    std::shared_ptr<const StubScript> script = Accepted(fd, &thread);
    std::thread([this, fd, s = std::move(script)] { ServeConn(fd, s); }).detach();
  }
}

// A connection served on a thread of its own, as it goes through the steps.
struct StubDaemon::ThreadConn {
  ThreadConn(int conn_fd, const StubScript& conn_script) : fd(conn_fd), script(conn_script) {}

  int fd;
  const StubScript& script;
  std::vector<uint8_t> got;  // what the client sent: the request frame, or what was peeked
  std::optional<msg::Request> decoded;
  bool whole_request = false;
  bool alive = true;  // not stopped
  std::string note;   // the log line
};

void StubDaemon::ServeConn(int fd, const std::shared_ptr<const StubScript>& script_ref) {
  ThreadConn c(fd, *script_ref);
  ReadRequest(c);
  SendReply(c, BuildReply(c));
  if (c.alive && c.script.end == StubScript::End::kHold) Hold(c);
  if (c.script.end == StubScript::End::kReset) c.note += ", reset";
  {
    std::lock_guard lock(mu_);
    threads_fds_.erase(fd);
  }
  ::close(fd);
  Served(c.note, std::move(c.got), std::move(c.decoded), true);
}

void StubDaemon::ReadRequest(ThreadConn& c) {
  if (c.script.end == StubScript::End::kReset) {
    // Look at the request without taking it: the unread bytes make the close a reset.
    bool ready = false;
    c.alive = WaitFor(c.fd, POLLIN, kForever, &ready);
    if (c.alive) {
      c.got.resize(kMaxRequestFrame);
      const ssize_t n = ::recv(c.fd, c.got.data(), c.got.size(), MSG_PEEK | MSG_DONTWAIT);
      c.got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  } else if (c.script.read_request) {
    // Stop shuts the connection down, which ends this read.
    frame::ReadFrameResult r = frame::ReadFrame(c.fd, kNoDeadline);
    c.alive = !Stopping();
    if (!r.err && !r.eof) {
      c.whole_request = true;
      c.got = Framed(r.payload);
      c.decoded = Decode(r.payload);
    }
  }
}

std::vector<uint8_t> StubDaemon::BuildReply(ThreadConn& c) {
  if (c.script.raw) {
    c.note = base::StrCat("sent ", c.script.raw->size(), " raw bytes");
    return {};
  }
  if (!c.whole_request && c.script.read_request) {
    c.note = "client closed before a whole request";
    return {};
  }
  // Without reading, the answer is the one to an empty request.
  const std::optional<msg::Request> req = c.whole_request ? c.decoded : Decode({});
  const msg::Response resp = Answer(c.script, req ? &*req : nullptr);
  c.note = AnswerNote(resp, req.has_value());
  return Payload(resp);
}

void StubDaemon::SendReply(ThreadConn& c, const std::vector<uint8_t>& payload) {
  const StubScript& script = c.script;
  if (script.Ordinary()) {
    if (!c.alive || !c.whole_request) return;
    if (base::Error err = frame::WriteFrame(c.fd, payload, kNoDeadline)) {
      base::StrAppend(c.note, " (", err.Message(), ")");
    }
    return;
  }
  // Faults: the bytes as the script shapes them, sent as it says.
  std::vector<uint8_t> out;
  if (script.raw) {
    out = *script.raw;
  } else if (c.whole_request || !script.read_request) {
    std::vector<uint8_t> shaped = payload;
    if (script.length_field) shaped.resize(*script.length_field);
    const std::vector<uint8_t> f = Framed(shaped);
    for (int i = 0; i < script.frames; ++i) out.insert(out.end(), f.begin(), f.end());
  }
  if (script.close_after && *script.close_after < out.size()) {
    out.resize(*script.close_after);
    base::StrAppend(c.note, ", cut to ", out.size(), " bytes");
  }
  std::span<const uint8_t> rest(out);
  const std::size_t step = script.chunk == 0 ? rest.size() : script.chunk;
  while (c.alive && !rest.empty()) {
    if (script.delay.count() > 0) {
      bool ready = false;
      if (!WaitFor(-1, 0, script.delay, &ready)) {
        c.alive = false;
        break;
      }
    }
    const std::size_t n = std::min(step, rest.size());
    if (!SendAll(c, rest.first(n))) break;
    rest = rest.subspan(n);
  }
}

bool StubDaemon::SendAll(ThreadConn& c, std::span<const uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      bool ready = false;
      if (!WaitFor(c.fd, POLLOUT, kForever, &ready)) return c.alive = false;
      continue;
    }
    base::StrAppend(c.note, " (write: ", base::ErrnoText(errno), ")");
    return false;
  }
  return true;
}

void StubDaemon::Hold(ThreadConn& c) {
  // Until the client goes away (or the stub stops).
  uint8_t buf[4096];
  for (;;) {
    bool ready = false;
    if (!WaitFor(c.fd, POLLIN, kForever, &ready)) break;
    const ssize_t n = ::read(c.fd, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
}

// The loop mode: one thread, level-triggered epoll. A connection is read as
// far as it can be when it is accepted (the request is often there already) and
// joins the epoll set only when it would wait.
struct StubDaemon::LoopConn {
  int fd = -1;
  std::shared_ptr<const StubScript> script;
  std::vector<uint8_t> in;   // the request frame so far
  std::vector<uint8_t> out;  // the answer frame, once the request is whole
  std::size_t sent = 0;
  bool polled = false;  // in the epoll set
  std::optional<msg::Request> decoded;
  std::string note;
};

bool StubDaemon::Advance(int epoll_fd, LoopConn& c) {
  auto wait_for = [&](uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    if (::epoll_ctl(epoll_fd, c.polled ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) != 0) {
      base::StrAppend(c.note, " (epoll_ctl: ", base::ErrnoText(errno), ")");
      return true;
    }
    c.polled = true;
    return false;
  };

  if (c.out.empty()) {
    uint8_t buf[4096];
    std::size_t end = 0;  // of the frame, once its length is known
    for (;;) {
      std::size_t want = sizeof(buf);
      if (c.in.size() >= frame::kFrameHeaderSize) {
        end = frame::kFrameHeaderSize + frame::FrameLength(c.in[0], c.in[1]);
        if (c.in.size() >= end) break;
        want = std::min(want, end - c.in.size());
      }
      const ssize_t n = ::read(c.fd, buf, want);
      if (n > 0) {
        c.in.insert(c.in.end(), buf, buf + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_for(EPOLLIN);
      c.in.clear();
      c.note = "client closed before a whole request";
      return true;
    }
    // Bytes after the frame, read with its beginning, are not part of it.
    c.in.resize(end);
    c.decoded = Decode(std::span(c.in).subspan(frame::kFrameHeaderSize));
    msg::Response resp = Answer(*c.script, c.decoded ? &*c.decoded : nullptr);
    c.note = AnswerNote(resp, c.decoded.has_value());
    c.out = Framed(Payload(resp));
  }
  while (c.sent < c.out.size()) {
    const ssize_t n =
        ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return wait_for(EPOLLOUT);
    base::StrAppend(c.note, " (write: ", base::ErrnoText(errno), ")");
    return true;
  }
  return true;
}

void StubDaemon::EventLoop() {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    AcceptLoop();
    return;
  }
  for (int fd : {listen_fd_, stop_pipe_[0]}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  std::unordered_map<int, LoopConn> conns;
  auto finish = [&](LoopConn& c) {
    ::close(c.fd);  // also takes it out of the epoll set
    Served(c.note, std::move(c.in), std::move(c.decoded), false);
  };

  epoll_event events[64];
  for (bool stop = false; !stop;) {
    const int n = ::epoll_wait(epoll_fd, events, 64, -1);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_pipe_[0]) {
        stop = true;
        break;
      }
      if (fd == listen_fd_) {
        for (;;) {
          const int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;  // EAGAIN: all taken; EMFILE, ...: on the next round
          bool thread = false;
          std::shared_ptr<const StubScript> script = Accepted(cfd, &thread);
          if (thread) {
            std::thread([this, cfd, s = std::move(script)] { ServeConn(cfd, s); }).detach();
            continue;
          }
          LoopConn c;
          c.fd = cfd;
          c.script = std::move(script);
          if (Advance(epoll_fd, c)) {
            finish(c);
          } else {
            conns.emplace(cfd, std::move(c));
          }
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      if (Advance(epoll_fd, it->second)) {
        finish(it->second);
        conns.erase(it);
      }
    }
  }
  for (auto& [fd, c] : conns) {
    if (c.out.empty()) {
      c.in.clear();
      c.note = "client closed before a whole request";
    }
    finish(c);
  }
  ::close(epoll_fd);
}

}  // namespace testing_util
