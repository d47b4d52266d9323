// A stub verdict daemon: a real peer for the command's tests and for the demo.
//
// It listens on a Unix-domain stream socket and serves each connection: it
// reads one request frame, decodes it with our Unmarshal and answers with a
// Response encoded by our Marshal: `ip` echoed, `status` OK and `action` from
// the verdict table, and any other field the script sets. A request that does
// not decode is answered with `ip` empty, `status` FAIL and `action` BADREQ. A
// script changes what it sends and how, to play a faulty daemon (see StubScript).
//
// Each connection is served on its own thread, or, in the loop mode, on one
// thread with epoll for every connection that the script answers in the
// ordinary way (the fault modes keep a thread each).
#ifndef CHK_INTERNAL_TESTING_STUB_DAEMON_H_
#define CHK_INTERNAL_TESTING_STUB_DAEMON_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/msg/message.pb.h"

namespace testing_util {

// Address -> action, with a default for the rest.
struct VerdictTable {
  std::map<std::string, int32_t, std::less<>> actions;
  int32_t default_action = 0;  // PASS

  int32_t Lookup(std::string_view ip) const;
};

// An action as a name of Response_Action ("DENY") or a decimal 32-bit number.
std::optional<int32_t> ParseAction(std::string_view text);
// A status as a name of Response_Status ("FAIL") or a decimal 32-bit number.
std::optional<int32_t> ParseStatus(std::string_view text);

// Adds the entries of a table text to `table`: one entry a line, "ADDRESS ACTION"
// separated by blanks or tabs; "* ACTION" sets the default; empty lines and lines
// that begin with "#" are skipped. The error names the first bad line.
base::Error ParseVerdicts(std::string_view text, VerdictTable* table);

// The answer to the payload of one request frame, with only `ip`, `status` and
// `action` set.
msg::Response Answer(const VerdictTable& table, std::span<const uint8_t> request);

// What the stub does on each connection.
struct StubScript {
  VerdictTable verdicts;

  // The answer to a request that decodes is `reply` with `action` from
  // `verdicts` and, when `echo_ip`, `ip` set to the request's; every other field
  // (status, splashscreen, splashredirect, realIp, header, captchapage) is sent
  // as it is here. The default: status OK and nothing else.
  msg::Response reply;
  bool echo_ip = true;

  // Wait for a whole request frame (or the client's end of input) before
  // answering; false: answer at once after accepting.
  bool read_request = true;

  // The bytes sent instead of the answer frame, as they are (no framing).
  std::optional<std::vector<uint8_t>> raw;
  // The answer frame's length field; the payload is cut or padded with zero
  // bytes to exactly this many bytes.
  std::optional<uint16_t> length_field;
  // Copies of the answer frame sent back to back.
  int frames = 1;
  // Close after this many bytes of the answer (a partial frame; 0: nothing sent).
  std::optional<std::size_t> close_after;

  // Write the answer `chunk` bytes at a time (0: in one write), pausing for
  // `delay` before each write.
  std::size_t chunk = 0;
  std::chrono::milliseconds delay{0};

  enum class End {
    kClose,  // close after answering
    // Close without reading the request, so the client's read fails with
    // "connection reset by peer" (a Unix-domain socket resets its peer when it
    // is closed with unread data).
    kReset,
    kHold,  // keep the connection open after answering until the client closes
  };
  End end = End::kClose;

  // True when the script reads the request and sends one whole answer frame at
  // once and closes: the mode that the loop serves itself.
  bool Ordinary() const;
};

// The answer to a request under `script`; a null request (one that did not
// decode) gets `ip` empty, `status` FAIL, `action` BADREQ and nothing else.
msg::Response Answer(const StubScript& script, const msg::Request* request);

class StubDaemon {
 public:
  struct Options {
    std::string path;  // "@name" for the abstract namespace
    StubScript script;
    int log_fd = -1;  // one line per connection; -1: no logging
    // Each request received is appended to this file as a line of hex.
    std::string record_path;
    // Serve ordinary connections on one thread with epoll (see the file comment).
    bool loop = false;
    // Keep every request for Requests and DecodedRequests; false for a daemon
    // that nobody asks, so that its memory stays bounded.
    bool keep_requests = true;
  };

  // Binds and listens on options.path without serving yet. A socket file there
  // that refuses connections (left by a daemon that ended) is replaced. Any
  // other file is left alone and fails: a socket that accepts a connection (or
  // queues it) belongs to a live daemon, "bind PATH: address already in use (a
  // daemon accepts connections there)"; a socket that cannot be tried, "PATH:
  // cannot tell whether a daemon listens there: connect: <system error>"; not a
  // socket, "PATH exists and is not a socket". An abstract name in use fails
  // with "bind @NAME: address already in use".
  static std::unique_ptr<StubDaemon> Listen(Options options, base::Error* err);
  // Listen on "stub.sock" in a fresh temporary directory (removed on Stop),
  // then Serve. Aborts on failure: for tests.
  static std::unique_ptr<StubDaemon> StartInTempDir(StubScript script, bool loop = false);

  ~StubDaemon();  // Stop()
  StubDaemon(const StubDaemon&) = delete;
  StubDaemon& operator=(const StubDaemon&) = delete;

  // Starts the accepting thread.
  void Serve();
  // Stops accepting, ends every connection, waits for their threads, closes the
  // socket and removes its file (and the temporary directory), unless the file
  // at the path is no longer the one that Listen made.
  void Stop();

  const std::string& path() const { return path_; }
  // Replaces the script for connections accepted from now on.
  void SetScript(StubScript script);

  // Waits until `count` connections have been accepted (their script is fixed
  // then), or served to their end; false if that does not happen within `timeout`.
  bool WaitAccepted(std::size_t count, std::chrono::milliseconds timeout);
  bool WaitServed(std::size_t count, std::chrono::milliseconds timeout);
  // Connections accepted so far.
  std::size_t accepted() const;
  // What each served connection sent, in the order they ended: the whole request
  // frame, or nothing when the client closed before a whole one (or, with the
  // reset script, what was there unread).
  std::vector<std::vector<uint8_t>> Requests() const;
  // The same connections' requests decoded: none for a connection that sent no
  // whole frame or one whose payload does not decode.
  std::vector<std::optional<msg::Request>> DecodedRequests() const;

 private:
  struct LoopConn;
  struct ThreadConn;
  StubDaemon() = default;
  void AcceptLoop();
  void EventLoop();
  // Counts one accepted connection and gives it its script; *thread: it is
  // served on a thread of its own (counted as active until Served).
  std::shared_ptr<const StubScript> Accepted(int fd, bool* thread);
  // Serves a connection on its own thread: ReadRequest, BuildReply (the answer's
  // payload), SendReply (framed and shaped as the script says), Hold.
  void ServeConn(int fd, const std::shared_ptr<const StubScript>& script_ref);
  void ReadRequest(ThreadConn& c);
  std::vector<uint8_t> BuildReply(ThreadConn& c);
  void SendReply(ThreadConn& c, const std::vector<uint8_t>& payload);
  // Sends all of `data`; false when the write failed (noted) or the stub stopped.
  bool SendAll(ThreadConn& c, std::span<const uint8_t> data);
  void Hold(ThreadConn& c);
  // Reads and answers what a loop connection has ready; true when it is done,
  // false when it waits in the epoll set.
  bool Advance(int epoll_fd, LoopConn& c);
  // Logs, records and counts a connection that has ended (its descriptor closed).
  void Served(const std::string& note, std::vector<uint8_t> got,
              std::optional<msg::Request> decoded, bool thread);
  // Waits up to `timeout` for `events` on fd or for Stop; false on Stop.
  bool WaitFor(int fd, short events, std::chrono::milliseconds timeout, bool* ready);
  bool Stopping() const;
  void Log(const std::string& line);

  std::string path_;
  std::string temp_dir_;
  std::string record_path_;
  int log_fd_ = -1;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  bool loop_ = false;
  bool keep_requests_ = true;
  // The socket file that bind made, removed on Stop only while it is still there.
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const StubScript> script_;
  std::set<int> threads_fds_;  // the connections that threads serve, shut down by Stop
  std::size_t active_ = 0;     // connection threads running
  std::size_t accepted_ = 0;
  std::size_t served_ = 0;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<std::optional<msg::Request>> decoded_;
  bool serving_ = false;
  bool stopped_ = false;
  std::unique_ptr<std::thread> acceptor_;
};

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_STUB_DAEMON_H_
