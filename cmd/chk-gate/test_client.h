// A blocking HTTP/1.1 client for the gate's tests: writes a request as given
// and reads one answer (Content-Length bodies only, which is all the gate sends).
#ifndef CHK_CMD_CHK_GATE_TEST_CLIENT_H_
#define CHK_CMD_CHK_GATE_TEST_CLIENT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gatesrv_test {

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any case); nullopt when there is none.
  std::optional<std::string> Header(std::string_view name) const;
};

class HttpClient {
 public:
  // "HOST:PORT" (IPv4) or "unix:PATH"; aborts the test program when it cannot connect.
  explicit HttpClient(const std::string& address);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void Write(std::string_view bytes);
  // One answer; nullopt when the connection ended first.
  std::optional<HttpAnswer> Read();
  std::optional<HttpAnswer> Send(std::string_view request) {
    Write(request);
    return Read();
  }
  // True once the server has closed (reads end of stream), waiting for it.
  bool WaitClosed();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// A GET of `target` with the given header lines ("Name: value"), HTTP/1.1.
std::string Get(std::string_view target, const std::vector<std::string>& headers = {});

// The sum of the series of `name` in a metrics page `text` whose labels hold
// every one of `labels` ("kind=\"timeout\"": one series per step); -1 when
// there is none.
double MetricValue(std::string_view text, std::string_view name,
                   const std::vector<std::string>& labels = {});

// Polls `done` until it holds: a state, never a guessed time. False once
// `patience` has passed without it.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds patience = std::chrono::milliseconds(10'000));

}  // namespace gatesrv_test

#endif  // CHK_CMD_CHK_GATE_TEST_CLIENT_H_
