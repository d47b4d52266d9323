/*
 * Loads a page file into memory and later puts it on deny replies. ReadDenyPage works on one open
 * descriptor from the type check to the last byte, and AddDenyPage serves the stored copy without
 * touching the file system. An empty path in a DenyPage means that there is no page.
 */
#include "cmd/chk-gate/deny_page.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/chk-gate/handler.h"
#include "cmd/chk-gate/server_config.h"
#include "internal/base/strcat.h"

namespace gatesrv {

base::Error ReadDenyPage(const std::string& path, DenyPage* page) {
  const auto fail = [&](std::string_view why) {
    return base::Error::New(base::StrCat("deny page ", path, ": ", why));
  };
  if (path.empty()) return fail("empty path");
  // O_NONBLOCK: a FIFO must not hang the start; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::strerror(errno));
  // Closes the descriptor on every return below, the early failures included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kMaxDenyPageBytes) {
    return fail(base::StrCat("larger than ", std::to_string(kMaxDenyPageBytes), " bytes"));
  }
  std::string body;
  // One byte more than the bound: a file that grew since fstat is caught too.
  body.resize(kMaxDenyPageBytes + 1);
  std::size_t got = 0;
  while (got < body.size()) {
    const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxDenyPageBytes) {
    return fail(base::StrCat("larger than ", std::to_string(kMaxDenyPageBytes), " bytes"));
  }
  body.resize(got);
  // Set only after the last check, so a refused file leaves *page as it was.
  page->path = path;
  page->body = std::move(body);
  return {};
}

void AddDenyPage(const ServerConfig& config, const gate::Verdict& verdict, Reply* reply) {
  if (verdict.outcome != gate::Outcome::kDeny) return;
  // An action's own entry wins over the general page even when its path is empty, which is how one
  // action is left without a page.
  const DenyPage* page = &config.deny_page;
  if (verdict.has_action) {
    const auto it = config.action_deny_pages.find(static_cast<int32_t>(verdict.action));
    if (it != config.action_deny_pages.end()) page = &it->second;
  }
  if (page->path.empty()) return;
  bool typed = false;
  // A Content-Type already on the reply is overwritten in place, in whatever case it is spelled,
  // so that no second one is added.
  for (gate::HttpHeader& h : reply->headers) {
    if (h.name.size() == 12 && ::strncasecmp(h.name.c_str(), "Content-Type", 12) == 0) {
      h.value = config.deny_page_content_type;
      typed = true;
    }
  }
  if (!typed) reply->headers.push_back({"Content-Type", config.deny_page_content_type});
  reply->body = page->body;
}

}  // namespace gatesrv
