// The one translation unit with Boost in it: Asio loops, Beast's HTTP parser
// and serializer, and the daemon exchange driven on the same loop.
#include "cmd/chk-gate/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "client/client.h"
#include "cmd/chk-gate/handler.h"
#include "cmd/chk-gate/listen.h"
#include "cmd/chk-gate/metrics.h"

namespace gatesrv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Proto = asio::generic::stream_protocol;
using ProtoAcceptor = asio::basic_socket_acceptor<Proto>;
using boost::system::error_code;

struct Shared;
struct Loop;

struct Acceptor {
  Acceptor(asio::io_context& ctx, ListenerKind k, bool is_unix)
      : acceptor(ctx), kind(k), unix_socket(is_unix), backoff(ctx) {}
  ProtoAcceptor acceptor;
  ListenerKind kind;
  bool unix_socket;
  asio::steady_timer backoff;
};

// What every loop shares.
struct Shared {
  explicit Shared(const ServerConfig& c)
      : config(c), metrics(c.core.endpoints, c.core.answer.actions), handler(config, &metrics) {}
  ServerConfig config;
  Metrics metrics;
  Handler handler;
  std::mutex mu;
  std::condition_variable cv;
  // Open connections (under mu), verdict and operations listeners apart, so
  // that a full verdict side still lets /metrics and the probes in.
  std::size_t connections[2] = {0, 0};
  std::size_t Total() const { return connections[0] + connections[1]; }
  std::size_t Limit(ListenerKind kind) const {
    return kind == ListenerKind::kVerdict ? config.max_connections : kOpsConnections;
  }
  static constexpr std::size_t kOpsConnections = 64;
};

class Session;

struct Loop {
  Loop() : ctx(std::make_unique<asio::io_context>(1)) {}
  // The context goes first, with the sessions its handlers hold, while the
  // set they leave is still there.
  ~Loop() {
    work.reset();
    acceptors.clear();
    ctx.reset();
  }
  std::unique_ptr<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::set<Session*> sessions;  // this loop's thread only
  std::thread thread;
};

// One connection: requests one at a time, each answered before the next is
// read; the daemon exchange of a request runs on this loop.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Loop& loop, Shared& shared, Proto::socket socket, ListenerKind kind, gate::Peer peer,
          std::string peer_address)
      : loop_(loop),
        shared_(shared),
        socket_(std::move(socket)),
        kind_(kind),
        peer_address_(std::move(peer_address)),
        timer_(*loop.ctx),
        xtimer_(*loop.ctx),
        sd_(*loop.ctx) {
    peer_ = peer;
    peer_.address = peer_address_;
  }

  ~Session() {
    // The exchange owns its descriptor: the handle must not close it.
    if (sd_.is_open()) (void)sd_.release();
    loop_.sessions.erase(this);
    shared_.metrics.ConnectionClosed();
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      --shared_.connections[static_cast<int>(kind_)];
    }
    shared_.cv.notify_all();
  }

  void Run() {
    loop_.sessions.insert(this);
    WaitRequest();
  }

  // Stop taking requests: an idle connection closes now, a busy one after
  // its answer.
  void Drain() {
    draining_ = true;
    if (idle_) {
      error_code ec;
      socket_.cancel(ec);
    }
  }

 private:
  void Arm(std::chrono::milliseconds after) {
    const uint64_t seq = ++timer_seq_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), seq](error_code ec) {
      if (ec || seq != self->timer_seq_) return;
      error_code ignored;
      self->socket_.close(ignored);  // the pending read or write ends with an error
    });
  }
  void Disarm() {
    ++timer_seq_;
    timer_.cancel();
  }

  void WaitRequest() {
    if (draining_) return Close();
    if (buffer_.size() > 0) return ReadRequest();
    idle_ = true;
    Arm(shared_.config.idle_timeout);
    socket_.async_wait(Proto::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->idle_ = false;
      if (ec || self->draining_) return self->Close();
      self->ReadRequest();
    });
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(shared_.config.header_limit);
    parser_->body_limit(shared_.config.body_limit);
    Arm(shared_.config.header_timeout);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    Disarm();
    if (ec) {
      uint16_t status = 0;
      if (ec == http::error::header_limit) {
        status = 431;
      } else if (ec == http::error::body_limit) {
        status = 413;
      } else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        status = 400;
      }
      if (status == 0) return Close();
      shared_.metrics.BadRequest();
      reply_.status = status;
      reply_.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      reply_.body = status == 431   ? "request header too large\n"
                    : status == 413 ? "request body too large\n"
                                    : "bad request\n";
      keep_alive_ = false;
      return Write();
    }
    const auto& req = parser_->get();
    fields_.clear();
    for (const auto& f : req) {
      fields_.push_back({std::string_view(f.name_string().data(), f.name_string().size()),
                         std::string_view(f.value().data(), f.value().size())});
    }
    gate::HttpRequest hr;
    hr.method = std::string_view(req.method_string().data(), req.method_string().size());
    hr.target = std::string_view(req.target().data(), req.target().size());
    hr.fields = fields_;
    hr.peer = peer_;
    keep_alive_ = req.keep_alive();
    head_ = req.method() == http::verb::head;
    const bool exchange = shared_.handler.Begin(kind_, hr, &call_, &reply_);
    Release();
    if (exchange) return StartExchange();
    Write();
  }

  // Begin copied what it needs: a connection between requests keeps none of a
  // megabyte of headers or body that its last request had (thousands of idle
  // keep-alive connections would each hold theirs).
  void Release() {
    parser_.reset();
    if (fields_.capacity() > kKeptFields) std::vector<gate::Field>().swap(fields_);
    if (buffer_.size() == 0 && buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
  }
  static constexpr std::size_t kKeptFields = 256;
  static constexpr std::size_t kKeptBuffer = 64 << 10;

  void StartExchange() {
    exchange_.Start(shared_.handler.daemon_socket(), call_.request,
                    shared_.handler.Deadline(client::Clock::now()));
    WaitExchange();
  }

  // Waits for the exchange's descriptor or its deadline, whichever comes first.
  void WaitExchange() {
    if (exchange_.done()) {
      shared_.handler.End(&call_, exchange_, &reply_);
      return Write();
    }
    const uint64_t seq = ++wait_seq_;
    error_code ec;
    sd_.assign(exchange_.fd(), ec);
    if (ec) {
      // Cannot watch it: let the deadline step it.
      (void)sd_.release();
    } else {
      sd_.async_wait(exchange_.want() == client::Want::kRead
                         ? asio::posix::stream_descriptor::wait_read
                         : asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this(), seq](error_code) { self->StepExchange(seq); });
    }
    xtimer_.expires_at(exchange_.deadline());
    xtimer_.async_wait([self = shared_from_this(), seq](error_code e) {
      if (!e) self->StepExchange(seq);
    });
  }

  void StepExchange(uint64_t seq) {
    if (seq != wait_seq_) return;  // the other wait of the pair came first
    ++wait_seq_;
    // Release before Advance: Advance may end the exchange and close the socket.
    if (sd_.is_open()) (void)sd_.release();
    xtimer_.cancel();
    (void)exchange_.Advance();
    WaitExchange();
  }

  void Write() {
    res_ = {};
    res_.version(11);
    res_.result(reply_.status);
    for (const gate::HttpHeader& h : reply_.headers) res_.insert(h.name, h.value);
    const bool no_body = reply_.status == 204 || reply_.status == 304 ||
                         (reply_.status >= 100 && reply_.status < 200);
    if (!no_body) res_.body() = std::move(reply_.body);
    reply_.body.clear();
    const bool keep = keep_alive_ && !draining_;
    res_.keep_alive(keep);
    // No Content-Length on a status without a body (RFC 9110 8.6).
    if (!no_body) res_.prepare_payload();
    // A HEAD answer has the length of the body it leaves out.
    if (head_) res_.body().clear();
    Arm(shared_.config.header_timeout);
    sr_.emplace(res_);
    if (head_) sr_->split(true);
    auto done = [self = shared_from_this(), keep](error_code ec, std::size_t) {
      self->Disarm();
      self->sr_.reset();
      self->res_ = {};
      if (ec || !keep) return self->Close();
      self->WaitRequest();
    };
    if (head_) {
      http::async_write_header(socket_, *sr_, std::move(done));
    } else {
      http::async_write(socket_, *sr_, std::move(done));
    }
  }

  void Close() {
    Disarm();
    error_code ec;
    socket_.shutdown(Proto::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  Loop& loop_;
  Shared& shared_;
  Proto::socket socket_;
  ListenerKind kind_;
  std::string peer_address_;
  gate::Peer peer_;
  asio::steady_timer timer_;  // idle, header read, write
  uint64_t timer_seq_ = 0;
  asio::steady_timer xtimer_;  // the exchange's deadline
  // Declared after the exchange's users, released in the destructor.
  asio::posix::stream_descriptor sd_;
  uint64_t wait_seq_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::vector<gate::Field> fields_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> sr_;
  bool keep_alive_ = false;
  bool head_ = false;
  bool idle_ = false;
  bool draining_ = false;
  Call call_;
  Reply reply_;
  client::Exchange exchange_;
};

void PeerOf(int fd, bool unix_socket, gate::Peer* peer, std::string* address) {
  if (unix_socket) {
    peer->kind = gate::PeerKind::kUnix;
    return;
  }
  peer->kind = gate::PeerKind::kInet;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  char text[INET6_ADDRSTRLEN] = {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_INET6) {
      (void)inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, text,
                      sizeof(text));
    } else if (ss.ss_family == AF_INET) {
      (void)inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text,
                      sizeof(text));
    }
  }
  address->assign(text);
}

void Accept(Loop& loop, Shared& shared, Acceptor& a) {
  a.acceptor.async_accept([&loop, &shared, &a](error_code ec, Proto::socket socket) {
    if (ec == asio::error::operation_aborted || !a.acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      a.backoff.expires_after(std::chrono::milliseconds(50));
      a.backoff.async_wait([&loop, &shared, &a](error_code e) {
        if (!e) Accept(loop, shared, a);
      });
      return;
    }
    bool admit = false;
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      std::size_t& open = shared.connections[static_cast<int>(a.kind)];
      if (open < shared.Limit(a.kind)) {
        ++open;
        admit = true;
      }
    }
    if (!admit) {
      shared.metrics.ConnectionRefused();
      error_code ignored;
      socket.close(ignored);
    } else {
      shared.metrics.ConnectionOpened();
      gate::Peer peer;
      std::string address;
      PeerOf(socket.native_handle(), a.unix_socket, &peer, &address);
      std::make_shared<Session>(loop, shared, std::move(socket), a.kind, peer, std::move(address))
          ->Run();
    }
    Accept(loop, shared, a);
  });
}

void RunLoop(Loop& loop) {
  for (;;) {
    try {
      loop.ctx->run();
      return;
    } catch (const std::exception& e) {
      // Nothing is meant to throw here; should something, the loop goes on.
      std::fprintf(stderr, "chk-gate: loop: %s\n", e.what());
    }
  }
}

}  // namespace

struct Server::Impl {
  explicit Impl(const ServerConfig& c) : shared(std::make_unique<Shared>(c)) {}
  std::unique_ptr<Shared> shared;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<Listening> listening;
  std::vector<std::string> verdict_addresses;
  std::string ops_address;
  bool started = false;
  bool stopped = false;
};

Server::Server(const ServerConfig& config) : impl_(std::make_unique<Impl>(config)) {}

Server::~Server() {
  try {
    Stop();
  } catch (...) {
    // Nothing is left to tell: the process is ending the server anyway.
  }
}

const std::vector<std::string>& Server::verdict_addresses() const {
  return impl_->verdict_addresses;
}
const std::string& Server::ops_address() const { return impl_->ops_address; }
const Metrics& Server::metrics() const { return impl_->shared->metrics; }

base::Error Server::Start() {
  Impl& m = *impl_;
  const ServerConfig& config = m.shared->config;
  if (base::Error err = m.shared->handler.Open()) return err;
  std::vector<std::pair<std::string, ListenerKind>> wanted;
  for (const std::string& s : config.listen) wanted.emplace_back(s, ListenerKind::kVerdict);
  if (!config.ops_listen.empty()) wanted.emplace_back(config.ops_listen, ListenerKind::kOps);
  std::vector<ListenerKind> kinds;
  // Socket activation: the sockets systemd holds take the place of the
  // configured ones (the one named "ops" is the operations listener), so
  // that a restart refuses no connection.
  std::vector<Inherited> inherited;
  if (base::Error err = InheritedListeners(&inherited)) return err;
  if (!inherited.empty()) wanted.clear();
  for (Inherited& in : inherited) {
    const ListenerKind kind = in.name == "ops" ? ListenerKind::kOps : ListenerKind::kVerdict;
    if (kind == ListenerKind::kVerdict) {
      m.verdict_addresses.push_back(in.listening.address);
    } else {
      m.ops_address = in.listening.address;
    }
    m.listening.push_back(std::move(in.listening));
    kinds.push_back(kind);
  }
  for (const auto& [address, kind] : wanted) {
    Listening l;
    if (base::Error err = Listen(address, config.unix_mode, &l)) {
      for (Listening& done : m.listening) {
        ::close(done.fd);
        if (!done.unix_path.empty()) ::unlink(done.unix_path.c_str());
      }
      m.listening.clear();
      return err;
    }
    if (kind == ListenerKind::kVerdict) {
      m.verdict_addresses.push_back(l.address);
    } else {
      m.ops_address = l.address;
    }
    m.listening.push_back(std::move(l));
    kinds.push_back(kind);
  }
  unsigned n = config.threads;
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->work.emplace(loop->ctx->get_executor());
    // Every loop accepts on every listener: the kernel hands each connection
    // to one of them, and the connection stays on that loop.
    for (std::size_t j = 0; j < m.listening.size(); ++j) {
      const Listening& l = m.listening[j];
      const int fd = i + 1 == n ? l.fd : ::fcntl(l.fd, F_DUPFD_CLOEXEC, 3);
      auto a = std::make_unique<Acceptor>(*loop->ctx, kinds[j], l.family == AF_UNIX);
      error_code ec;
      a->acceptor.assign(Proto(l.family, 0), fd, ec);
      if (ec) {
        ::close(fd);
        return base::Error::New("listen " + l.address + ": " + ec.message());
      }
      loop->acceptors.push_back(std::move(a));
    }
    m.loops.push_back(std::move(loop));
  }
  for (auto& loop : m.loops) {
    for (auto& a : loop->acceptors) Accept(*loop, *m.shared, *a);
    Loop* l = loop.get();
    loop->thread = std::thread([l] { RunLoop(*l); });
  }
  m.started = true;
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  if (!m.started || m.stopped) return;
  m.stopped = true;
  Shared& shared = *m.shared;
  for (auto& loop : m.loops) {
    Loop* l = loop.get();
    asio::post(*l->ctx, [l] {
      for (auto& a : l->acceptors) {
        error_code ec;
        a->acceptor.close(ec);
        a->backoff.cancel();
      }
      const std::set<Session*> sessions = l->sessions;
      for (Session* s : sessions) s->Drain();
    });
  }
  {
    std::unique_lock<std::mutex> lock(shared.mu);
    shared.cv.wait_for(lock, shared.config.drain_timeout, [&] { return shared.Total() == 0; });
  }
  for (auto& loop : m.loops) {
    loop->work.reset();
    loop->ctx->stop();
  }
  for (auto& loop : m.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  // Destroying the loops destroys what is left: sessions past the drain end
  // here, their exchanges canceled by their destructors.
  m.loops.clear();
  for (const Listening& l : m.listening) {
    if (!l.unix_path.empty()) ::unlink(l.unix_path.c_str());
  }
}

}  // namespace gatesrv
