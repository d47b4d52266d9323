// Test-only: our messages into libprotobuf's generated classes for the same
// schema (the test oracle, package `oracle`) and back.
#ifndef CHK_INTERNAL_TESTING_ORACLE_CONVERT_H_
#define CHK_INTERNAL_TESTING_ORACLE_CONVERT_H_

#include "internal/msg/message.pb.h"
#include "oracle_message.pb.h"

namespace testing_util {

// Which of the oracle's fields get set: all of them (ours writes every text and
// enumeration, so a parser sees each one present), or only those that are not
// zero (ours has no presence, so a zero field is the same as an absent one).
enum class Presence { kAll, kNotZero };

oracle::Header ToOracle(const msg::Header& m, Presence presence = Presence::kAll);
oracle::Request ToOracle(const msg::Request& m, Presence presence = Presence::kAll);
// Status and action must be named: the oracle's enumerations are closed.
oracle::Response ToOracle(const msg::Response& m, Presence presence = Presence::kAll);

// An unset oracle field reads as the zero value.
msg::Header FromOracle(const oracle::Header& o);
msg::Request FromOracle(const oracle::Request& o);
msg::Response FromOracle(const oracle::Response& o);

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_ORACLE_CONVERT_H_
