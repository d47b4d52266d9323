/*
 * Builds the option sets and environment entry for child processes, and counts a process's
 * descriptors and threads by listing its /proc directories.
 */
#include "tests/reliability/proc.h"

#include <dirent.h>

#include <cstdlib>
#include <string>

namespace reliability {

const char* ChkBinary() { return CHK_BINARY; }
const char* StubdBinary() { return CHK_STUBD_BINARY; }

SpawnOptions Chk(std::vector<std::string> args) {
  SpawnOptions o;
  o.argv.push_back(ChkBinary());
  for (std::string& a : args) o.argv.push_back(std::move(a));
  return o;
}

std::string NoLeakCheckAtExit() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string v = "ASAN_OPTIONS=";
  // The given options go first because the sanitizer lets a later value win: "detect_leaks=1"
  // becomes "detect_leaks=1:detect_leaks=0".
  if (given != nullptr && *given != '\0') v += std::string(given) + ":";
  return v + "detect_leaks=0";
}

namespace {
int CountEntries(const std::string& dir) {
  // When a process counts its own descriptors, this one is among them.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}
}  // namespace

int CountFds(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }
int CountThreads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

}  // namespace reliability
