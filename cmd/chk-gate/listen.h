// Listening sockets from the configuration's addresses, made with plain POSIX
// calls so that the event loops only adopt them (and socket activation can
// hand over its own later).
#ifndef CHK_CMD_CHK_GATE_LISTEN_H_
#define CHK_CMD_CHK_GATE_LISTEN_H_

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace gatesrv {

struct Listening {
  int fd = -1;
  int family = 0;         // AF_INET, AF_INET6 or AF_UNIX
  std::string address;    // as bound: "127.0.0.1:40123", "[::1]:8181", "unix:/run/x.sock"
  std::string unix_path;  // a socket file to remove at the end
};

// "HOST:PORT" (HOST an IPv4 address or a bracketed IPv6 one; port 0 picks a
// free port) or "unix:PATH" (a socket file left there is replaced; its mode
// set to `unix_mode`). The socket is non-blocking and close-on-exec, listening
// with a long queue.
[[nodiscard]] base::Error Listen(const std::string& where, unsigned unix_mode, Listening* out);

// As above; a Unix socket's file is then given to `unix_group` (a group name
// or number; empty: the process's own group), so that a web server running as
// another user in that group may connect. The group is named in the error
// when it does not exist or the process may not give files to it.
[[nodiscard]] base::Error Listen(const std::string& where, unsigned unix_mode,
                                 const std::string& unix_group, Listening* out);

// The group id of `name` (a group name, or its number); the error names it.
[[nodiscard]] base::Error LookUpGroup(const std::string& name, unsigned* gid);

// The listening sockets that systemd's socket activation passed (LISTEN_PID
// naming this process, LISTEN_FDS of them from descriptor 3), each with its
// name from LISTEN_FDNAMES ("" without one); none when not activated. The
// variables are removed, so that nothing started later takes them too.
struct Inherited {
  Listening listening;
  std::string name;
};
[[nodiscard]] base::Error InheritedListeners(std::vector<Inherited>* out);

// Whether `where` has the shape Listen takes, without binding.
[[nodiscard]] base::Error CheckListenAddress(const std::string& where);

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_LISTEN_H_
