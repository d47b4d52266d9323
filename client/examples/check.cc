// check_cxx: asks the verdict daemon about one visitor with the C++ interface.
// Usage: check_cxx SOCKET IP [USER-AGENT]; exit status 0 when answered.
#include <chrono>
#include <cstdio>

#include "client/client.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SOCKET IP [USER-AGENT]\n", argv[0]);
    return 2;
  }
  msg::Request request;
  request.Ip = argv[2];
  if (argc > 3) request.Ua = argv[3];
  request.Header.push_back({.Name = "Accept-Language", .Value = "de"});

  client::Result r = client::Ask(argv[1], request, std::chrono::seconds(2));
  switch (r.outcome) {
    case client::Outcome::kAnswered:
      std::printf("action: %s (%d)\n", msg::String(r.response.Action).c_str(),
                  static_cast<int>(r.response.Action));
      std::printf("ip: %s\n", r.response.Ip.c_str());
      if (r.response.Splashredirect) {
        std::printf("redirect: %s\n", r.response.Splashredirect->Location.c_str());
      }
      return 0;
    case client::Outcome::kNoAnswer:
      std::fputs("the daemon closed the connection without an answer\n", stderr);
      return 1;
    default:
      std::fprintf(stderr, "%.*s\n", static_cast<int>(r.err.Message().size()),
                   r.err.Message().data());
      return 1;
  }
}
