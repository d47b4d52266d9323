// chk: asks the local verdict daemon what to do with one IP address.
#include <signal.h>

#include <exception>
#include <span>

#include "cmd/chk/check.h"

int main(int argc, char** argv) {
  // Callers read the exit status even when they stop reading our output: a
  // write to a pipe without a reader must fail, not kill the process. (The
  // socket is written with MSG_NOSIGNAL already.) Likewise a write past the
  // file-size limit fails with EFBIG and is reported, instead of SIGXFSZ.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
#if !defined(CHK_STATIC_TERMINATE)
  // Run reports allocation failures itself; this catches one that escapes a
  // function that may not throw. (The static build sets the handler in
  // static_terminate.cc: std::set_terminate would link the demangler back in.)
  std::set_terminate(chk::TerminateOutOfMemory);
#endif
  return chk::Run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), 1, 2);
}
