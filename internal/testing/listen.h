// Listening sockets for tests that play the daemon's side by hand.
#ifndef CHK_INTERNAL_TESTING_LISTEN_H_
#define CHK_INTERNAL_TESTING_LISTEN_H_

#include <string>

namespace testing_util {

// A Unix-domain stream socket (close-on-exec) bound to `path` ("@name": an
// abstract name), addressed as the client addresses it; a file left at a
// filesystem path is removed first. -1 with errno set on failure.
int BindUnix(const std::string& path);

// BindUnix, then listening with `backlog`.
int ListenUnix(const std::string& path, int backlog);

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_LISTEN_H_
