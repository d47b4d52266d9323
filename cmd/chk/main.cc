// chk: asks the local verdict daemon what to do with one IP address.
#include <signal.h>

#include <span>

#include "cmd/chk/check.h"

int main(int argc, char** argv) {
  // Callers read the exit status even when they stop reading our output: a
  // write to a pipe without a reader must fail, not kill the process. (The
  // socket is written with MSG_NOSIGNAL already.)
  ::signal(SIGPIPE, SIG_IGN);
  return chk::Run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), 1, 2);
}
