// The daemon's side of the exchange played wrong, one table for every layer
// that reports it: the command (cmd/chk/check_test.cc), the C interface
// (client/capi_test.cc) and the C++ one (client/client_test.cc) each run every
// case against one stub daemon and compare what they end with.
#ifndef CHK_INTERNAL_TESTING_ANSWER_FAULTS_H_
#define CHK_INTERNAL_TESTING_ANSWER_FAULTS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/testing/stub_daemon.h"

namespace testing_util {

// The address that every case asks about; the stub judges it DENY (2).
inline constexpr std::string_view kFaultAddress = "1.2.3.4";

struct AnswerFault {
  enum class Ending { kAnswered, kNoAnswer, kFailed };

  const char* name;
  StubScript script;
  std::chrono::milliseconds timeout;
  Ending ending;
  int32_t action = -1;  // kAnswered: the answer's action
  std::string text;     // kFailed: the whole failure text
  // kFailed: the failure's step and kind by their names (client/failure.h),
  // and its system error number.
  std::string_view step;
  std::string_view kind;
  int errnum = 0;
  base::Error cause;  // kFailed, when a fixed value: its identity
};

// Every case, with texts that name the stub daemon at `peer` as it listens.
std::vector<AnswerFault> AnswerFaults(const std::string& peer);

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_ANSWER_FAULTS_H_
