// The operator's page for a deny: a file read once at start and sent as the
// body of the deny answers that reach the visitor (nginx's replay, forward
// auth, Envoy), so that a browser shows a page instead of a blank one. Off by
// default: a deny is its status and no body.
#ifndef CHK_CMD_CHK_GATE_DENY_PAGE_H_
#define CHK_CMD_CHK_GATE_DENY_PAGE_H_

#include <cstddef>
#include <string>

#include "gate/answer.h"
#include "internal/base/error.h"

namespace gatesrv {

struct ServerConfig;
struct Reply;

// A page file's bound: a page, never a download.
inline constexpr std::size_t kMaxDenyPageBytes = std::size_t{1} << 20;

struct DenyPage {
  std::string path;  // empty: none
  std::string body;  // the file's bytes, as read at start
};

// The regular file at `path`, whole, into page->body; refused (the file named)
// when it cannot be opened or read, is not a regular file, or is larger than
// kMaxDenyPageBytes.
[[nodiscard]] base::Error ReadDenyPage(const std::string& path, DenyPage* page);

// With a deny verdict and a page configured for its action (or for every
// deny), the page becomes *reply's body with the configured content type; any
// other verdict's reply is left as it is.
void AddDenyPage(const ServerConfig& config, const gate::Verdict& verdict, Reply* reply);

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_DENY_PAGE_H_
