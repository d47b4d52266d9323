/* Resident memory of a process at its exit, counted exactly.
 *
 *   peakrss PROG [ARGS...]
 *
 * The kernel's own peak figure (getrusage, VmHWM) is read from counters that
 * are only approximately folded together, which for a process of a few hundred
 * KiB is off by a large part of its size; and launchers fold their own memory
 * into it. Instead, the process is stopped on its way out (ptrace exit event),
 * when it still has all its memory, and /proc/PID/smaps_rollup, which walks its
 * page tables, gives the exact resident size. For a short run that unmaps
 * nothing, as chk's, that is its peak.
 *
 * PROG's standard output goes to /dev/null. One line goes to standard error:
 * "rss_kib=N hwm_kib=M status=S" (M: the kernel's approximate peak). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

/* The value in KiB of the line that starts with `key` in /proc/PID/FILE, or -1. */
static long proc_kib(pid_t pid, const char* file, const char* key) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, key, klen) == 0) {
      v = strtol(line + klen, NULL, 10);
      break;
    }
  }
  fclose(f);
  return v;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: peakrss PROG [ARGS...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("peakrss: fork");
    return 127;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0) _exit(127);
    raise(SIGSTOP);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  long rss = -1, hwm = -1;
  int status = 0;
  int options_set = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) < 0) {
      perror("peakrss: waitpid");
      return 127;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    int deliver = 0;
    if (!options_set && sig == SIGSTOP) {
      ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC));
      options_set = 1;
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      rss = proc_kib(pid, "smaps_rollup", "Rss:");
      hwm = proc_kib(pid, "status", "VmHWM:");
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8)) || sig == SIGTRAP) {
      /* the exec itself */
    } else {
      deliver = sig;
    }
    ptrace(PTRACE_CONT, pid, NULL, (void*)(long)deliver);
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  fprintf(stderr, "rss_kib=%ld hwm_kib=%ld status=%d\n", rss, hwm, code);
  return code == 127 ? 127 : 0;
}
