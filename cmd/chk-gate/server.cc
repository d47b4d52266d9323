// The one translation unit with Boost in it: Asio loops, Beast's HTTP parser
// and serializer, and the daemon exchange driven on the same loop.
#include "cmd/chk-gate/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "client/client.h"
#include "cmd/chk-gate/handler.h"
#include "cmd/chk-gate/http_parser.h"
#include "cmd/chk-gate/listen.h"
#include "cmd/chk-gate/metrics.h"
#include "cmd/chk-gate/spop.h"
#include "cmd/chk-gate/spop_agent.h"
#include "gate/answer.h"
#include "gate/net.h"
#include "gate/request.h"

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
  bool agent = false;  // HAProxy's agent protocol, counted with the verdict listeners
  asio::steady_timer backoff;
};

class Session;
class AgentSession;

// Hands the heap that a burst of large requests took back to the system once
// the burst is over: glibc keeps freed memory for reuse unless told. Its own
// thread, since a trim of a large heap takes milliseconds that no loop should
// spend, and at most once a second.
class Trimmer {
 public:
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  ~Trimmer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Trimmer() = default;
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;
  void Ask() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      wanted_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || wanted_; });
      if (stop_) return;
      // Once now, and once more a second later for what the burst's last
      // connections freed as they closed; asks in between are these.
      for (int i = 0; i < 2 && !stop_; ++i) {
        wanted_ = false;
        lock.unlock();
        (void)malloc_trim(0);
        lock.lock();
        cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stop_ = false;
  std::thread thread_;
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
  // Every open session of each listener kind (under mu), for making room: a
  // session is here from Run to the start of its destructor.
  std::vector<Session*> sessions[2];
  std::size_t Total() const { return connections[0] + connections[1]; }
  std::size_t Limit(ListenerKind kind) const {
    return kind == ListenerKind::kVerdict ? config.max_connections : kOpsConnections;
  }
  static constexpr std::size_t kOpsConnections = 64;

  // Bytes that requests in progress hold, over all loops. Charge takes n
  // only when the total stays within the bound.
  [[nodiscard]] bool Charge(std::size_t n) {
    std::size_t held = request_bytes.load(std::memory_order_relaxed);
    do {
      if (n > config.request_bytes_limit - held) return false;
    } while (!request_bytes.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (held + n > peak &&
           !peak_bytes.compare_exchange_weak(peak, held + n, std::memory_order_relaxed)) {
    }
    metrics.RequestBytes(static_cast<double>(n));
    return true;
  }
  void Uncharge(std::size_t n) {
    const std::size_t held = request_bytes.fetch_sub(n, std::memory_order_relaxed) - n;
    metrics.RequestBytes(-static_cast<double>(n));
    // A burst is over when what it held is back near nothing; only a burst
    // that held more than an allocator keeps for itself is worth a trim.
    if (held < kTrimBelow && peak_bytes.load(std::memory_order_relaxed) >= kTrimAbove &&
        peak_bytes.exchange(0, std::memory_order_relaxed) >= kTrimAbove) {
      trimmer.Ask();
    }
  }
  static constexpr std::size_t kTrimBelow = 1u << 20;
  static constexpr std::size_t kTrimAbove = 2u << 20;
  std::atomic<std::size_t> request_bytes{0};
  std::atomic<std::size_t> peak_bytes{0};  // the most held since the last trim asked
  Trimmer trimmer;

  // Under mu: claims the session whose slot a new connection of `kind` may
  // take (see ServerConfig::max_connections), null when there is none.
  std::shared_ptr<Session> ClaimVictim(ListenerKind kind, bool trusted);
};

// Whether the core believes this peer's forwarded headers: a trusted peer is
// a proxy, whose kept connections are worth more than a visitor's.
bool PeerTrusted(const gate::RequestConfig& config, const gate::Peer& peer) {
  if (peer.kind == gate::PeerKind::kUnix) return config.trust_unix;
  const std::optional<gate::IpAddress> ip = gate::ParseIp(peer.address);
  if (!ip) return false;
  if (config.trust_loopback && gate::IsLoopback(*ip)) return true;
  for (const gate::Network& net : config.trusted_networks) {
    if (gate::Contains(net, *ip)) return true;
  }
  return false;
}

// The bytes one session's request in progress holds, charged to Shared before
// they are taken and given back as they are freed; the parts that hold them
// (the read buffer) each keep their own share of it.
class RequestBytes {
 public:
  explicit RequestBytes(Shared& shared) : shared_(shared) {}
  ~RequestBytes() { (void)Hold(0); }
  RequestBytes(const RequestBytes&) = delete;
  RequestBytes& operator=(const RequestBytes&) = delete;
  // Sets what this request holds to `total`; false (nothing changed) when the
  // growth does not fit the bound.
  [[nodiscard]] bool Hold(std::size_t total) {
    if (total > held_) {
      if (!shared_.Charge(total - held_)) return false;
    } else if (total < held_) {
      shared_.Uncharge(held_ - total);
    }
    held_ = total;
    return true;
  }
  std::size_t held() const { return held_; }

 private:
  Shared& shared_;
  std::size_t held_ = 0;
};

// A session's read buffer whose growth is charged first: when the charge
// fails, prepare throws std::length_error, which Beast's reads turn into
// http::error::buffer_overflow (nothing else raises that here: the buffer has
// no size bound of its own). The first kFree bytes of every buffer are not
// charged: max_connections of them are a bound known in advance, and an
// ordinary request never touches the shared count.
class ChargedBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;
  static constexpr std::size_t kFree = 16 << 10;
  explicit ChargedBuffer(RequestBytes& bytes) : bytes_(bytes) {}
  std::size_t size() const { return b_.size(); }
  std::size_t max_size() const { return b_.max_size(); }
  std::size_t capacity() const { return b_.capacity(); }
  const_buffers_type data() const { return b_.data(); }
  const_buffers_type cdata() const { return b_.cdata(); }
  mutable_buffers_type data() { return b_.data(); }
  mutable_buffers_type prepare(std::size_t n) {
    const std::size_t size = b_.size();
    // flat_buffer grows to the larger of twice the size and size + n.
    if (n > b_.capacity() - size && !Charge(std::max(2 * size, size + n))) {
      throw std::length_error("request bytes");
    }
    auto mb = b_.prepare(n);
    (void)Charge(b_.capacity());
    return mb;
  }
  void commit(std::size_t n) { b_.commit(n); }
  void consume(std::size_t n) { b_.consume(n); }
  // Gives back all but kFree once no request is in it.
  void Release() {
    if (b_.size() == 0 && b_.capacity() > kFree) {
      b_.shrink_to_fit();
      (void)Charge(b_.capacity());
    }
  }

 private:
  // Makes this buffer's share of what its request holds that of a capacity
  // of `cap`.
  bool Charge(std::size_t cap) {
    const std::size_t want = cap > kFree ? cap - kFree : 0;
    if (want == charged_) return true;
    if (!bytes_.Hold(bytes_.held() - charged_ + want)) return false;
    charged_ = want;
    return true;
  }
  RequestBytes& bytes_;
  std::size_t charged_ = 0;  // a part of bytes_.held()
  beast::flat_buffer b_;
};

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
  std::set<Session*> sessions;     // this loop's thread only
  std::set<AgentSession*> agents;  // this loop's thread only
  // This loop's thread only: the drain has begun, so a connection accepted
  // now (the kernel's accept done before the listener closed) is served as
  // one the drain found.
  bool draining = false;
  // Under Shared::mu: the drain has seen every connection this loop accepted.
  bool drain_settled = false;
  // Where closing sessions drop what their peers still send; its contents are
  // never read, and only this loop's thread writes it.
  std::array<char, 4096> discard{};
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
    trusted_ = PeerTrusted(shared.config.core.request, peer_);
  }

  ~Session() {
    // The exchange owns its descriptor: the handle must not close it.
    if (sd_.is_open()) (void)sd_.release();
    loop_.sessions.erase(this);
    shared_.metrics.ConnectionClosed();
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      std::vector<Session*>& all = shared_.sessions[static_cast<int>(kind_)];
      all[slot_] = all.back();
      all[slot_]->slot_ = slot_;
      all.pop_back();
      --shared_.connections[static_cast<int>(kind_)];
    }
    shared_.cv.notify_all();
  }

  void Run() {
    loop_.sessions.insert(this);
    draining_ = loop_.draining;
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      std::vector<Session*>& all = shared_.sessions[static_cast<int>(kind_)];
      slot_ = all.size();
      all.push_back(this);
    }
    WaitRequest();
  }

  // For making room (any thread, under shared_.mu): the rank of this session
  // as the one to close for a new connection, lower first; kKeep: never.
  // Those that never sent a request and untrusted peers' idle ones go first,
  // a trusted proxy's kept one only for another trusted peer.
  static constexpr int kKeep = 2;
  int EvictRank(bool for_trusted) const {
    if (state_.load(std::memory_order_acquire) != SlotState::kIdle) return kKeep;
    if (!served_.load(std::memory_order_relaxed) || !trusted_) return 0;
    return for_trusted ? 1 : kKeep;
  }
  int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // Takes an idle session for closing; false when it has just become busy.
  bool Claim() {
    SlotState idle = SlotState::kIdle;
    return state_.compare_exchange_strong(idle, SlotState::kClaimed, std::memory_order_acq_rel);
  }
  // On this session's loop, after Claim: its wait for a request ends.
  void Evict() {
    error_code ec;
    socket_.cancel(ec);
  }
  Loop& loop() const { return loop_; }

  // Stop taking requests: a kept-alive connection waiting between requests
  // closes now, a busy one after its answer. One that has had no request yet
  // waits for its first (as long as a request may take to arrive) and gets
  // its answer: its peer sent or is sending it to this process, and under
  // socket activation the next process never sees that connection.
  void Drain() {
    draining_ = true;
    if (idle_ && served_.load(std::memory_order_relaxed)) {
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

  // A new connection waits for its first request no longer than a request
  // may take to arrive; the operations listener keeps none long.
  std::chrono::milliseconds IdleTimeout() const {
    const ServerConfig& c = shared_.config;
    const auto t = served_.load(std::memory_order_relaxed) ? c.idle_timeout : c.header_timeout;
    return kind_ == ListenerKind::kOps ? std::min(t, c.ops_idle_timeout) : t;
  }

  void WaitRequest() {
    // A request already read (pipelined) is answered, draining or not.
    if (buffer_.size() > 0) return ReadRequest();
    if (draining_ && served_.load(std::memory_order_relaxed)) return CloseIdleAtDrain();
    idle_ = true;
    Arm(IdleTimeout());
    idle_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
    state_.store(SlotState::kIdle, std::memory_order_release);
    socket_.async_wait(Proto::socket::wait_read, [self = shared_from_this()](error_code ec) {
      self->idle_ = false;
      // Claimed for a new connection's room: it closes, whatever came.
      SlotState idle = SlotState::kIdle;
      const bool kept =
          self->state_.compare_exchange_strong(idle, SlotState::kBusy, std::memory_order_acq_rel);
      if (!kept) return self->Close();
      if (ec) {
        // The drain's cancel: a request that came meanwhile is still answered.
        if (!self->draining_ || ec != asio::error::operation_aborted || !self->Pending()) {
          return self->draining_ ? self->CloseIdleAtDrain() : self->Close();
        }
      }
      self->served_.store(true, std::memory_order_relaxed);
      self->ReadRequest();
    });
  }

  void ReadRequest() {
    Guarded([&] {
      parser_.emplace();
      parser_->Start(shared_.config.header_limit, shared_.config.body_limit);
      continued_ = false;
      Arm(shared_.config.header_timeout);
      Parse();
    });
  }

  // Feeds the parser what the buffer holds, then reads more while it wants
  // more; a pipelined request stays in the buffer for its turn.
  void Parse() {
    using State = RequestParser::State;
    while (parser_->state() == State::kMore && buffer_.size() > 0) {
      const auto data = buffer_.data();
      const std::size_t used =
          parser_->Put(std::string_view(static_cast<const char*>(data.data()), data.size()));
      buffer_.consume(used);
      if (used == 0) break;
    }
    if (!ChargeParser()) return RefuseForBytes();
    if (parser_->state() == State::kFailed) return Refuse(parser_->status(), parser_->reason());
    if (parser_->state() == State::kDone) return OnRequest();
    if (parser_->continue_wanted() && !continued_) return WriteContinue();
    // What stays unparsed is a header, or in a chunked body a chunk line or
    // the trailer: neither may grow the buffer past the header's bound.
    if (buffer_.size() >= shared_.config.header_limit) {
      return parser_->header_done() ? Refuse(413, "chunk line or trailer too large")
                                    : Refuse(431, "request header too large");
    }
    const std::size_t room = buffer_.capacity() - buffer_.size();
    std::optional<ChargedBuffer::mutable_buffers_type> into;
    try {
      into = buffer_.prepare(std::clamp<std::size_t>(room, 512, kReadSize));
    } catch (const std::length_error&) {
      return RefuseForBytes();  // the growth does not fit the bound on all requests' bytes
    }
    socket_.async_read_some(*into, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->Guarded([&] { self->OnRead(ec, n); });
    });
  }
  static constexpr std::size_t kReadSize = 64 << 10;

  void OnRead(error_code ec, std::size_t n) {
    buffer_.commit(n);
    // The visitor went away, or a timer closed the socket: there is no one to
    // answer, whatever was half-read.
    if (ec) return Close();
    Parse();
  }

  // Expect: 100-continue with a body to come. The gate asks for the body and
  // reads it rather than answering before it: a proxy may send the body
  // whether or not it is asked, and only a read body leaves the connection in
  // step for the next request.
  void WriteContinue() {
    continued_ = true;
    continuing_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->continuing_ = false;
                        if (ec) return self->Close();
                        self->Guarded([&] { self->Parse(); });
                      });
  }

  void OnRequest() {
    Disarm();
    gate::HttpRequest hr = parser_->Request();
    hr.peer = peer_;
    keep_alive_ = parser_->keep_alive();
    head_ = parser_->head();
    const bool exchange = shared_.handler.Begin(kind_, hr, &call_, &reply_);
    Release();
    if (exchange) {
      exchanging_ = true;
      return StartExchange();
    }
    Write();
  }

  // A request the gate does not take: its status and a close (the rest of
  // the stream cannot be trusted to begin a request). Status 0: the stream
  // ended, there is no one to answer.
  void Refuse(uint16_t status, std::string_view reason) {
    Disarm();
    if (status == 0) return Close();
    if (status != 500) shared_.metrics.BadRequest();  // 500: the gate's own failure
    reply_ = {};
    reply_.status = status;
    reply_.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    reply_.body.assign(reason);
    reply_.body.push_back('\n');
    keep_alive_ = false;
    head_ = false;
    Release();
    Write();
  }

  // Runs a step of this session's: whatever it throws ends the request with
  // a status and a close, never a session left open with no answer (holding
  // its slot until a timer).
  template <typename Fn>
  void Guarded(Fn&& fn) noexcept {
    try {
      fn();
    } catch (const std::length_error&) {
      // A length beyond what a container takes: while reading a header, the
      // header is what was too large.
      const bool header = parser_ && !parser_->header_done();
      Abandon(header ? 431 : 500);
    } catch (...) {
      Abandon(500);
    }
  }

  void Abandon(uint16_t status) noexcept {
    try {
      // Whatever was in progress ends here; its handlers find their turn gone.
      ++wait_seq_;
      if (sd_.is_open()) (void)sd_.release();
      xtimer_.cancel();
      if (exchanging_) {
        // Ended once, as every exchange is: its slot in flight comes back.
        // Its verdict is not the answer: the failure is the gate's own.
        exchanging_ = false;
        exchange_->Cancel();
        shared_.handler.End(&call_, *exchange_, &reply_);
      }
      // An answer already on its way cannot be taken back.
      if (sr_ || continuing_) return Close();
      Refuse(status, status == 431 ? "request header too large" : "internal error");
    } catch (...) {
      error_code ec;
      socket_.close(ec);  // the pending operation ends, and the session with it
    }
  }

  // The parser's share of what this request holds (its copy of the header),
  // beyond the first kFree bytes as for the buffer.
  [[nodiscard]] bool ChargeParser() {
    const std::size_t held = parser_ ? parser_->held_bytes() : 0;
    const std::size_t want = held > ChargedBuffer::kFree ? held - ChargedBuffer::kFree : 0;
    if (want == parser_charged_) return true;
    if (!bytes_.Hold(bytes_.held() - parser_charged_ + want)) return false;
    parser_charged_ = want;
    return true;
  }

  // The request would hold more than the bound on all requests' bytes allows:
  // the overload answer of its endpoint once its request line is in, else the
  // 4xx overload status. The rest of it is not read, so the connection closes after.
  void RefuseForBytes() {
    shared_.metrics.RequestBytesRefused();
    keep_alive_ = false;
    head_ = false;
    gate::HttpRequest hr;
    if (RequestLine(&hr.method, &hr.target)) {
      hr.peer = peer_;
      head_ = hr.method == "HEAD";
      fields_.clear();
      hr.fields = fields_;
      // With a reason, Begin starts no exchange and never allows: a request
      // cut short has none of its headers, and no policy for what they lack
      // (a missing address, say) may apply to it.
      (void)shared_.handler.Begin(kind_, hr, &call_, &reply_, gate::OverloadReason::kRequestBytes);
    } else {
      // No endpoint known yet: the 4xx overload status, which no family takes
      // for an allow nor for the service failing (Envoy may let a 5xx through).
      reply_ = {};
      reply_.status = shared_.config.core.answer.failure.envoy_overload_status;
      reply_.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      reply_.body = "overloaded\n";
    }
    parser_.reset();
    buffer_.consume(buffer_.size());
    Release();
    Write();
  }

  // The method and origin-form target of the request line in the buffer, when
  // the whole line is there and well formed.
  bool RequestLine(std::string_view* method, std::string_view* target) const {
    if (parser_ && !parser_->method().empty()) {
      // The parser has taken the line out of the buffer.
      const std::string_view t = parser_->target();
      if (t.empty() || t[0] != '/') return false;
      *method = parser_->method();
      *target = t;
      return true;
    }
    const auto data = buffer_.data();
    const std::string_view in(static_cast<const char*>(data.data()), data.size());
    const std::size_t end = in.find("\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view line = in.substr(0, end);
    const std::size_t sp1 = line.find(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos) return false;
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    const std::string_view m = line.substr(0, sp1);
    const std::string_view t = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || t[0] != '/') return false;
    for (const char c : m) {
      if (c < 'A' || c > 'Z') return false;
    }
    for (const char c : t) {
      if (c <= ' ' || c > '~') return false;
    }
    *method = m;
    *target = t;
    return true;
  }

  // Begin copied what it needs: a connection between requests keeps none of a
  // megabyte of headers or body that its last request had (thousands of idle
  // keep-alive connections would each hold theirs).
  void Release() {
    parser_.reset();
    (void)ChargeParser();  // gives back its share
    if (fields_.capacity() > kKeptFields) std::vector<gate::Field>().swap(fields_);
    buffer_.Release();
  }
  static constexpr std::size_t kKeptFields = 256;

  void StartExchange() {
    if (!exchange_) exchange_.emplace();
    exchange_->Start(shared_.handler.daemon_socket(), call_.request,
                     shared_.handler.Deadline(client::Clock::now()));
    WaitExchange();
  }

  // The answer is rendered: a connection between requests keeps none of a
  // large request's mapping, its frame, its cache key or a large answer (an
  // idle one held 190 KiB after a 60 KB User-Agent; thousands of them,
  // gigabytes).
  void ReleaseExchange() {
    const msg::Response& r = exchange_->response();
    const std::size_t answer =
        r.Splashscreen.capacity() + r.Captchapage.capacity() + r.Header.capacity() * 64;
    if (static_cast<uint64_t>(call_.request.Size()) > kKeptExchange || answer > kKeptExchange) {
      exchange_.reset();
      // Assigning an empty request would keep each text's capacity.
      msg::Request& q = call_.request;
      q.Reset();
      for (std::string* t : {&q.Ip, &q.Ua, &q.Url, &q.Uid, &q.Captcha, &q.Host, &q.Locale}) {
        t->shrink_to_fit();
      }
      q.Header.shrink_to_fit();
    }
    // The cache's key is the request's texts.
    if (call_.cache_key.capacity() > kKeptExchange) std::string().swap(call_.cache_key);
  }
  static constexpr std::size_t kKeptExchange = 8 << 10;

  // Waits for the exchange's descriptor or its deadline, whichever comes first.
  void WaitExchange() {
    if (exchange_->done()) {
      exchanging_ = false;  // before End: should End throw, no second one
      shared_.handler.End(&call_, *exchange_, &reply_);
      ReleaseExchange();
      return Write();
    }
    const uint64_t seq = ++wait_seq_;
    error_code ec;
    sd_.assign(exchange_->fd(), ec);
    if (ec) {
      // Cannot watch it: let the deadline step it.
      (void)sd_.release();
    } else {
      sd_.async_wait(exchange_->want() == client::Want::kRead
                         ? asio::posix::stream_descriptor::wait_read
                         : asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this(), seq](error_code) {
                       self->Guarded([&] { self->StepExchange(seq); });
                     });
    }
    xtimer_.expires_at(exchange_->deadline());
    xtimer_.async_wait([self = shared_from_this(), seq](error_code e) {
      if (!e) self->Guarded([&] { self->StepExchange(seq); });
    });
  }

  void StepExchange(uint64_t seq) {
    if (seq != wait_seq_) return;  // the other wait of the pair came first
    ++wait_seq_;
    // Release before Advance: Advance may end the exchange and close the socket.
    if (sd_.is_open()) (void)sd_.release();
    xtimer_.cancel();
    (void)exchange_->Advance();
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
      if (ec) return self->Close();
      if (!keep) return self->Linger();
      self->Guarded([&] { self->WaitRequest(); });
    };
    if (head_) {
      http::async_write_header(socket_, *sr_, std::move(done));
    } else {
      http::async_write(socket_, *sr_, std::move(done));
    }
  }

  // Whether the peer has sent bytes not yet read.
  bool Pending() {
    error_code ec;
    const std::size_t n = socket_.available(ec);
    return !ec && n > 0;
  }

  void CloseIdleAtDrain() {
    if (served_.load(std::memory_order_relaxed)) shared_.metrics.ConnectionClosedIdleAtDrain();
    Close();
  }

  void Close() {
    Disarm();
    error_code ec;
    socket_.shutdown(Proto::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  // After an answer that ends the connection the peer may still be sending (a
  // body, the rest of a refused request). A close with unread bytes resets the
  // connection, and the reset can destroy the answer before the proxy reads it
  // (Envoy, failing open, would then let the request through), so the answer
  // goes with a FIN and what follows is read and dropped, for a bounded time
  // and amount.
  void Linger() {
    Disarm();
    error_code ec;
    socket_.shutdown(Proto::socket::shutdown_send, ec);
    if (ec) return Close();
    lingered_ = 0;
    Arm(kLingerTime);
    DropInput();
  }
  void DropInput() {
    socket_.async_read_some(asio::buffer(loop_.discard),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kLingerBytes) return self->Close();
                              self->DropInput();
                            });
  }
  static constexpr std::chrono::milliseconds kLingerTime{2000};
  static constexpr std::size_t kLingerBytes = 1u << 20;
  std::size_t lingered_ = 0;

  Loop& loop_;
  Shared& shared_;
  Proto::socket socket_;
  ListenerKind kind_;
  std::string peer_address_;
  gate::Peer peer_;
  // Read by other loops when they make room: set before Run, or atomic.
  enum class SlotState : uint8_t { kBusy, kIdle, kClaimed };
  bool trusted_ = false;
  std::size_t slot_ = 0;  // in shared_.sessions, under shared_.mu
  std::atomic<SlotState> state_{SlotState::kBusy};
  std::atomic<bool> served_{false};  // a request was begun
  std::atomic<int64_t> idle_since_{0};
  RequestBytes bytes_{shared_};  // before the buffer that charges it
  asio::steady_timer timer_;     // idle, header read, write
  uint64_t timer_seq_ = 0;
  asio::steady_timer xtimer_;  // the exchange's deadline
  // Declared after the exchange's users, released in the destructor.
  asio::posix::stream_descriptor sd_;
  uint64_t wait_seq_ = 0;
  ChargedBuffer buffer_{bytes_};
  std::optional<RequestParser> parser_;
  std::size_t parser_charged_ = 0;  // its share of bytes_
  bool continued_ = false;          // 100 Continue sent for this request
  bool continuing_ = false;         // and still being written
  bool exchanging_ = false;         // between Begin's exchange and End
  std::vector<gate::Field> fields_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> sr_;
  bool keep_alive_ = false;
  bool head_ = false;
  bool idle_ = false;
  bool draining_ = false;
  Call call_;
  Reply reply_;
  std::optional<client::Exchange> exchange_;  // made by the first exchange
};

// ---- HAProxy's agent connections (SPOP) ----------------------------------------

// The NOTIFYs of one connection whose exchanges may be in flight at once; one
// more is answered as overload (never the failure policy) without an exchange.
constexpr std::size_t kAgentInFlight = 256;
// The largest frame the gate takes and sends: HAProxy's own default (its
// buffer less the length field); a HAProxy with larger buffers gets this.
constexpr uint32_t kAgentFrameSize = spop::kDefaultFrameSize;

class AgentSession;

// One NOTIFY's exchange with the daemon, on its session's loop. It holds its
// session, so that the session lives until its last exchange has ended.
class AgentCall : public std::enable_shared_from_this<AgentCall> {
 public:
  AgentCall(std::shared_ptr<AgentSession> session, asio::io_context& ctx, uint64_t stream_id,
            uint64_t frame_id)
      : session_(std::move(session)),
        stream_id_(stream_id),
        frame_id_(frame_id),
        sd_(ctx),
        timer_(ctx) {}
  ~AgentCall() {
    if (sd_.is_open()) (void)sd_.release();
  }
  Call call;
  client::Exchange exchange;
  void Start(const std::string& daemon, client::Clock::time_point deadline) {
    exchange.Start(daemon, call.request, deadline);
    Wait();
  }

 private:
  void Wait();
  void WaitOnce();
  void Step(uint64_t seq) {
    if (seq != seq_) return;
    ++seq_;
    if (sd_.is_open()) (void)sd_.release();
    timer_.cancel();
    (void)exchange.Advance();
    Wait();
  }
  std::shared_ptr<AgentSession> session_;
  uint64_t stream_id_;
  uint64_t frame_id_;
  asio::posix::stream_descriptor sd_;
  asio::steady_timer timer_;
  uint64_t seq_ = 0;
};

class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(Loop& loop, Shared& shared, Proto::socket socket, gate::Peer peer,
               std::string peer_address)
      : loop_(loop),
        shared_(shared),
        socket_(std::move(socket)),
        peer_address_(std::move(peer_address)),
        timer_(*loop.ctx) {
    peer_ = peer;
    peer_.address = peer_address_;
  }
  ~AgentSession() {
    loop_.agents.erase(this);
    shared_.metrics.ConnectionClosed();
    {
      std::lock_guard<std::mutex> lock(shared_.mu);
      --shared_.connections[static_cast<int>(ListenerKind::kVerdict)];
    }
    shared_.cv.notify_all();
  }

  void Run() {
    loop_.agents.insert(this);
    in_.resize(std::size_t{kAgentFrameSize} + 4);
    Read();
  }

  // Stop taking frames: the exchanges in flight are answered, then a
  // DISCONNECT with the normal status ends the connection.
  void Drain() {
    draining_ = true;
    if (in_flight_ == 0) Disconnect(spop::Status::kNormal);
  }

  // An exchange has ended (or was never needed): its ACK goes out.
  void Answer(uint64_t stream_id, uint64_t frame_id, Call* call, const gate::Verdict& verdict) {
    Guarded([&] {
      bool store = false;
      std::string& out = writing_ ? queued_ : out_;
      const std::size_t before = out.size();
      const std::size_t left_out =
          WriteVerdictAck(shared_.config.core.answer, verdict, stream_id, frame_id, max_frame_size_,
                          call->request_id, &out, &store);
      // No one to answer after a DISCONNECT; the verdict is still counted.
      if (closed_ || close_after_write_) out.resize(before);
      if (left_out > 0) shared_.metrics.AgentHeadersLeftOut(left_out);
      shared_.handler.FinishAgent(*call, verdict, store);
      if (!closed_ && !close_after_write_) Flush();
    });
  }

  void EndExchange(Call* call, const client::Exchange& exchange, gate::Verdict* verdict) {
    shared_.handler.EndAgent(call, exchange, verdict);
  }

  void Ended() {
    --in_flight_;
    if (draining_ && in_flight_ == 0) Disconnect(spop::Status::kNormal);
  }

 private:
  template <typename Fn>
  void Guarded(Fn&& fn) noexcept {
    try {
      fn();
    } catch (...) {
      try {
        Disconnect(spop::Status::kResource);
      } catch (...) {
        error_code ec;
        socket_.close(ec);
      }
    }
  }

  void Arm(std::chrono::milliseconds after) {
    const uint64_t seq = ++timer_seq_;
    timer_.expires_after(after);
    timer_.async_wait([self = shared_from_this(), seq](error_code ec) {
      if (ec || seq != self->timer_seq_) return;
      // A DISCONNECT that the peer never read: nothing more is waited for.
      if (self->close_after_write_) return self->Close();
      if (self->in_flight_ > 0) return self->Arm(self->shared_.config.idle_timeout);
      self->Disconnect(spop::Status::kTimeout);
      if (self->writing_) self->Arm(self->shared_.config.header_timeout);
    });
  }

  void Read() {
    if (closed_ || draining_) return;
    // Before its HELLO a connection may wait no longer than a request's header
    // may take; after, as long as an idle keep-alive connection.
    Arm(hello_done_ ? shared_.config.idle_timeout : shared_.config.header_timeout);
    socket_.async_read_some(asio::buffer(in_.data() + len_, in_.size() - len_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->Guarded([&] { self->OnRead(ec, n); });
                            });
  }

  void OnRead(error_code ec, std::size_t n) {
    if (ec) return Close();
    len_ += n;
    std::size_t pos = 0;
    while (!closed_ && !draining_) {
      spop::Frame f;
      std::size_t used = 0;
      spop::Status st = spop::Status::kNormal;
      const spop::Scan s = spop::ScanFrame(std::span<const uint8_t>(in_.data() + pos, len_ - pos),
                                           max_frame_size_, &f, &used, &st);
      if (s == spop::Scan::kNeedMore) break;
      if (s == spop::Scan::kError) return Disconnect(st);
      pos += used;
      OnFrame(f);
    }
    if (closed_) return;
    std::memmove(in_.data(), in_.data() + pos, len_ - pos);
    len_ -= pos;
    Read();
  }

  void OnFrame(const spop::Frame& f) {
    if (f.type == spop::FrameType::kUnset || (f.flags & spop::kFlagFin) == 0) {
      return Disconnect(spop::Status::kFragmentation);
    }
    if (!hello_done_) {
      if (f.type != spop::FrameType::kHaproxyHello) return Disconnect(spop::Status::kInvalid);
      return OnHello(f);
    }
    switch (f.type) {
      case spop::FrameType::kNotify:
        return OnNotify(f);
      case spop::FrameType::kHaproxyDisconnect:
        return Disconnect(spop::Status::kNormal);
      case spop::FrameType::kHaproxyHello:
        return Disconnect(spop::Status::kInvalid);
      default:
        return;  // unknown frames are skipped
    }
  }

  void OnHello(const spop::Frame& f) {
    spop::Hello hello;
    spop::Status st = spop::ParseHello(f.payload, &hello);
    spop::Agreed agreed;
    if (st == spop::Status::kNormal)
      st = spop::Negotiate(hello, kAgentFrameSize, true, true, &agreed);
    if (st != spop::Status::kNormal) return Disconnect(st);
    hello_done_ = true;
    max_frame_size_ = agreed.max_frame_size;
    spop::WriteAgentHello(agreed, &out_);
    // A health check ends with the answer.
    if (hello.healthcheck) close_after_write_ = true;
    Flush();
  }

  void OnNotify(const spop::Frame& f) {
    if (!spop_request_) spop_request_ = std::make_unique<AgentRequest>();
    if (!ReadNotify(shared_.config.core.request, f.payload, spop_request_.get())) {
      return Disconnect(spop::Status::kInvalid);
    }
    const gate::HttpRequest hr = spop_request_->Http(peer_);
    const gate::OverloadReason overload = in_flight_ >= kAgentInFlight
                                              ? gate::OverloadReason::kInFlight
                                              : gate::OverloadReason::kNone;
    auto call =
        std::make_shared<AgentCall>(shared_from_this(), *loop_.ctx, f.stream_id, f.frame_id);
    gate::Verdict verdict;
    if (!shared_.handler.BeginAgent(hr, &call->call, &verdict, overload)) {
      return Answer(f.stream_id, f.frame_id, &call->call, verdict);
    }
    ++in_flight_;
    call->Start(shared_.handler.daemon_socket(), shared_.handler.Deadline(client::Clock::now()));
  }

  // Sends what is in out_; what is answered meanwhile waits in queued_.
  void Flush() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    Arm(shared_.config.header_timeout);  // a peer that reads nothing is not waited for
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        self->out_.clear();
                        if (ec) return self->Close();
                        if (!self->queued_.empty()) {
                          self->out_.swap(self->queued_);
                          return self->Flush();
                        }
                        if (self->close_after_write_) return self->Close();
                        self->Arm(self->hello_done_ ? self->shared_.config.idle_timeout
                                                    : self->shared_.config.header_timeout);
                      });
  }

  // The agent's DISCONNECT with `status`, then the close; the status counted
  // when it is an error.
  void Disconnect(spop::Status status) {
    if (closed_ || close_after_write_) return;
    if (status != spop::Status::kNormal) shared_.metrics.AgentDisconnect(spop::StatusName(status));
    close_after_write_ = true;
    draining_ = true;
    spop::WriteAgentDisconnect(status, writing_ ? &queued_ : &out_);
    Flush();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    ++timer_seq_;
    timer_.cancel();
    error_code ec;
    socket_.shutdown(Proto::socket::shutdown_send, ec);
    socket_.close(ec);
  }

  Loop& loop_;
  Shared& shared_;
  Proto::socket socket_;
  std::string peer_address_;
  gate::Peer peer_;
  asio::steady_timer timer_;
  uint64_t timer_seq_ = 0;
  std::vector<uint8_t> in_;
  std::size_t len_ = 0;
  uint32_t max_frame_size_ = kAgentFrameSize;
  std::unique_ptr<AgentRequest> spop_request_;
  std::string out_;
  std::string queued_;
  std::size_t in_flight_ = 0;
  bool hello_done_ = false;
  bool writing_ = false;
  bool close_after_write_ = false;
  bool draining_ = false;
  bool closed_ = false;
};

void AgentCall::Wait() {
  try {
    WaitOnce();
  } catch (...) {
    // Whatever failed is the gate's own: the exchange ends as canceled, and
    // the core's last mile decides its verdict as for any failed exchange.
    if (!exchange.done()) exchange.Cancel();
    WaitOnce();
  }
}

void AgentCall::WaitOnce() {
  if (exchange.done()) {
    gate::Verdict verdict;
    session_->EndExchange(&call, exchange, &verdict);
    session_->Answer(stream_id_, frame_id_, &call, verdict);
    session_->Ended();
    return;
  }
  const uint64_t seq = ++seq_;
  error_code ec;
  sd_.assign(exchange.fd(), ec);
  if (ec) {
    (void)sd_.release();
  } else {
    sd_.async_wait(exchange.want() == client::Want::kRead
                       ? asio::posix::stream_descriptor::wait_read
                       : asio::posix::stream_descriptor::wait_write,
                   [self = shared_from_this(), seq](error_code) { self->Step(seq); });
  }
  timer_.expires_at(exchange.deadline());
  timer_.async_wait([self = shared_from_this(), seq](error_code e) {
    if (!e) self->Step(seq);
  });
}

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
    if (ec == asio::error::operation_aborted) return;
    // Closed by the drain after the kernel's accept: that connection is still
    // served (the loop is draining), but no other is taken.
    const bool more = a.acceptor.is_open();
    if (ec && !more) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      a.backoff.expires_after(std::chrono::milliseconds(50));
      a.backoff.async_wait([&loop, &shared, &a](error_code e) {
        if (!e) Accept(loop, shared, a);
      });
      return;
    }
    gate::Peer peer;
    std::string address;
    PeerOf(socket.native_handle(), a.unix_socket, &peer, &address);
    peer.address = address;
    if (a.agent) {
      // HAProxy's own connections: never another's slot, nor evicted for one.
      bool admit = false;
      {
        std::lock_guard<std::mutex> lock(shared.mu);
        std::size_t& open = shared.connections[static_cast<int>(ListenerKind::kVerdict)];
        admit = open < shared.Limit(ListenerKind::kVerdict);
        if (admit) ++open;
      }
      if (!admit) {
        shared.metrics.ConnectionRefused();
        error_code ignored;
        socket.close(ignored);
      } else {
        shared.metrics.ConnectionOpened();
        std::make_shared<AgentSession>(loop, shared, std::move(socket), peer, std::move(address))
            ->Run();
      }
      return Accept(loop, shared, a);
    }
    bool admit = false;
    std::shared_ptr<Session> victim;
    {
      std::lock_guard<std::mutex> lock(shared.mu);
      std::size_t& open = shared.connections[static_cast<int>(a.kind)];
      if (open < shared.Limit(a.kind)) {
        admit = true;
      } else {
        // The victim's slot is this one's: it closes as soon as its loop
        // runs, and can no longer begin a request.
        victim = shared.ClaimVictim(a.kind, PeerTrusted(shared.config.core.request, peer));
        admit = victim != nullptr;
      }
      if (admit) ++open;
    }
    if (victim) {
      shared.metrics.ConnectionEvicted();
      Loop& owner = victim->loop();
      asio::post(*owner.ctx, [victim = std::move(victim)] { victim->Evict(); });
    }
    if (!admit) {
      shared.metrics.ConnectionRefused();
      error_code ignored;
      socket.close(ignored);
    } else {
      shared.metrics.ConnectionOpened();
      std::make_shared<Session>(loop, shared, std::move(socket), a.kind, peer, std::move(address))
          ->Run();
    }
    if (more) Accept(loop, shared, a);
  });
}

std::shared_ptr<Session> Shared::ClaimVictim(ListenerKind kind, bool trusted) {
  for (;;) {
    Session* best = nullptr;
    int best_rank = Session::kKeep;
    int64_t best_since = 0;
    for (Session* s : sessions[static_cast<int>(kind)]) {
      const int rank = s->EvictRank(trusted);
      if (rank == Session::kKeep) continue;
      const int64_t since = s->idle_since();
      if (best == nullptr || rank < best_rank || (rank == best_rank && since < best_since)) {
        best = s;
        best_rank = rank;
        best_since = since;
      }
    }
    if (best == nullptr) return nullptr;
    // It may have become busy since it was ranked: then look again.
    if (!best->Claim()) continue;
    // Null only when it is already being destroyed: look again.
    std::shared_ptr<Session> held = best->weak_from_this().lock();
    if (held) return held;
  }
}

constexpr int kMmapThreshold = 256 << 10;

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
  std::vector<std::string> agent_addresses;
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
const std::vector<std::string>& Server::agent_addresses() const { return impl_->agent_addresses; }
const Metrics& Server::metrics() const { return impl_->shared->metrics; }

base::Error Server::Start() {
  Impl& m = *impl_;
  const ServerConfig& config = m.shared->config;
  if (base::Error err = m.shared->handler.Open()) return err;
  std::vector<std::pair<std::string, ListenerKind>> wanted;
  for (const std::string& s : config.listen) wanted.emplace_back(s, ListenerKind::kVerdict);
  if (!config.ops_listen.empty()) wanted.emplace_back(config.ops_listen, ListenerKind::kOps);
  std::vector<std::string> wanted_agents = config.spop_listen;
  std::vector<ListenerKind> kinds;
  std::vector<bool> agents;  // beside kinds: HAProxy's agent listeners
  // Socket activation: the sockets systemd holds take the place of the
  // configured ones (the one named "ops" is the operations listener), so
  // that a restart refuses no connection.
  std::vector<Inherited> inherited;
  if (base::Error err = InheritedListeners(&inherited)) return err;
  if (!inherited.empty()) wanted.clear();
  for (Inherited& in : inherited) {
    const ListenerKind kind = in.name == "ops" ? ListenerKind::kOps : ListenerKind::kVerdict;
    agents.push_back(in.name == "spop");
    if (agents.back()) {
      m.agent_addresses.push_back(in.listening.address);
    } else if (kind == ListenerKind::kVerdict) {
      m.verdict_addresses.push_back(in.listening.address);
    } else {
      m.ops_address = in.listening.address;
    }
    m.listening.push_back(std::move(in.listening));
    kinds.push_back(kind);
  }
  if (!inherited.empty()) wanted_agents.clear();
  // A listener that cannot be opened: none of those opened before it stays.
  auto give_up = [&m](base::Error err) {
    for (Listening& done : m.listening) {
      ::close(done.fd);
      if (!done.unix_path.empty()) ::unlink(done.unix_path.c_str());
    }
    m.listening.clear();
    return err;
  };
  for (const std::string& address : wanted_agents) {
    Listening l;
    if (base::Error err = Listen(address, config.unix_mode, config.unix_group, &l)) {
      return give_up(std::move(err));
    }
    m.agent_addresses.push_back(l.address);
    m.listening.push_back(std::move(l));
    kinds.push_back(ListenerKind::kVerdict);
    agents.push_back(true);
  }
  for (const auto& [address, kind] : wanted) {
    Listening l;
    if (base::Error err = Listen(address, config.unix_mode, config.unix_group, &l)) {
      return give_up(std::move(err));
    }
    if (kind == ListenerKind::kVerdict) {
      m.verdict_addresses.push_back(l.address);
    } else {
      m.ops_address = l.address;
    }
    m.listening.push_back(std::move(l));
    kinds.push_back(kind);
    agents.push_back(false);
  }
  // A large request's buffers come from mmap and go back to the system when
  // freed. glibc would otherwise raise its threshold after the first such
  // free, and later ones would stay in the heap at their peak.
  static std::once_flag mmap_threshold;
  std::call_once(mmap_threshold, [] { (void)mallopt(M_MMAP_THRESHOLD, kMmapThreshold); });
  m.shared->trimmer.Start();
  unsigned n = config.threads;
  if (n == 0) n = UsableCpus();
  for (unsigned i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->work.emplace(loop->ctx->get_executor());
    // Every loop accepts on every listener: the kernel hands each connection
    // to one of them, and the connection stays on that loop.
    for (std::size_t j = 0; j < m.listening.size(); ++j) {
      const Listening& l = m.listening[j];
      const int fd = i + 1 == n ? l.fd : ::fcntl(l.fd, F_DUPFD_CLOEXEC, 3);
      auto a = std::make_unique<Acceptor>(*loop->ctx, kinds[j], l.family == AF_UNIX);
      a->agent = agents[j];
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
    asio::post(*l->ctx, [l, &shared] {
      l->draining = true;
      for (auto& a : l->acceptors) {
        error_code ec;
        a->acceptor.close(ec);
        a->backoff.cancel();
      }
      const std::set<Session*> sessions = l->sessions;
      for (Session* s : sessions) s->Drain();
      const std::set<AgentSession*> agent_sessions = l->agents;
      for (AgentSession* s : agent_sessions) s->Drain();
      // An accept the kernel completed before the close has its handler
      // queued ahead of this one: once this runs, every connection the loop
      // accepted is counted in Shared::connections.
      asio::post(*l->ctx, [l, &shared] {
        {
          std::lock_guard<std::mutex> lock(shared.mu);
          l->drain_settled = true;
        }
        shared.cv.notify_all();
      });
    });
  }
  {
    std::unique_lock<std::mutex> lock(shared.mu);
    shared.cv.wait_for(lock, shared.config.drain_timeout, [&] {
      if (shared.Total() != 0) return false;
      for (const auto& loop : m.loops) {
        if (!loop->drain_settled) return false;
      }
      return true;
    });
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
