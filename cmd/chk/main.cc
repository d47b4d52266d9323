// chk: asks the local verdict daemon what to do with one IP address.
#include <span>

#include "cmd/chk/check.h"

int main(int argc, char** argv) {
  return chk::Run(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), 1, 2);
}
