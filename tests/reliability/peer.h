// A purpose-built daemon for fault tests: a forked process that plays one script
// on one connection, reports where it has got to, and waits to be told to go on,
// so that a test can stop it, or the client, at a known point.
//
// The listening socket is made in the test's own process before the fork, so
// that a client may connect as soon as the Peer exists. Fork without exec: make
// a Peer only while the test process runs no other thread.
#ifndef CHK_TESTS_RELIABILITY_PEER_H_
#define CHK_TESTS_RELIABILITY_PEER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/testing/listen.h"

namespace reliability {

using testing_util::ListenUnix;

// The encoding of a Response with `ip`, `status` OK and `action`, framed.
std::vector<uint8_t> AnswerFrame(const std::string& ip, int32_t action);

// What a script can do, in the peer's process.
class PeerCtl {
 public:
  PeerCtl(int listen_fd, int mark_fd, int go_fd)
      : listen_fd_(listen_fd), mark_fd_(mark_fd), go_fd_(go_fd) {}

  // Accepts the one connection (blocking); aborts the peer on failure.
  int Accept();
  // Reads exactly n bytes (fewer at end of input); the bytes read.
  std::vector<uint8_t> ReadN(int fd, std::size_t n);
  // Reads one whole frame (length and payload), never a byte more; nothing when
  // the client ends (or the watchdog passes) before the frame is whole.
  std::vector<uint8_t> ReadFrame(int fd);
  // Waits until bytes are there to read, without taking them.
  void WaitReadable(int fd);
  void Send(int fd, const std::vector<uint8_t>& bytes);
  // Tells the test that the script has reached `mark`.
  void Mark(char mark);
  // Waits until the test says go.
  void WaitGo();
  // Waits until the client has closed its end.
  void WaitClientClosed(int fd);
  // Waits until the client has read every byte sent to it (none left in its
  // receive queue); aborts the peer after the watchdog.
  void WaitAllTaken(int fd);

 private:
  int listen_fd_;
  int mark_fd_;
  int go_fd_;
};

class Peer {
 public:
  // Listens on `path` and forks the peer, which runs `script` and ends.
  Peer(const std::string& path, std::function<void(PeerCtl&)> script);
  ~Peer();  // kills and reaps the peer, closes the socket and removes its file
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& path() const { return path_; }
  // Waits (up to the watchdog) until the script reports `mark`; false if it
  // does not.
  bool WaitMark(char mark);
  void Go();
  // Waits for the peer to end; its exit status (0 when the script ran through).
  int Wait();

 private:
  std::string path_;
  int listen_fd_ = -1;
  int mark_fd_ = -1;  // read end
  int go_fd_ = -1;    // write end
  pid_t pid_ = -1;
};

// The state letter of /proc/<pid>/stat ('T' when stopped); 0 when unreadable.
char ProcessState(pid_t pid);
// Waits until the process is in state `state`; false after the watchdog.
bool WaitState(pid_t pid, char state);

}  // namespace reliability

#endif  // CHK_TESTS_RELIABILITY_PEER_H_
