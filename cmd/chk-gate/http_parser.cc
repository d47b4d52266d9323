#include "cmd/chk-gate/http_parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gate/http.h"

namespace gatesrv {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// Calls fn(element) for each non-empty, trimmed element of a comma list.
template <typename Fn>
void ForEachElement(std::string_view list, Fn fn) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = gate::TrimOws(list.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// host [":" port] as a Host field or an authority carries it: the bytes of a
// reg-name, an IP literal and a port, no user information, nothing that could
// end or split a URL.
bool IsHostValue(std::string_view s) {
  for (const char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (std::string_view("-._~%!$&'()*+,;=:[]").find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && gate::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Storage that a request keeps between requests on a connection; beyond it,
// what the last request took is given back.
constexpr std::size_t kKeptText = 16 << 10;
constexpr std::size_t kKeptFields = 256;

constexpr std::size_t kShortestChunkedEnd = 5;

}  // namespace

class RequestParser::Impl {
 public:
  explicit Impl(RequestParser* owner) : owner_(owner) {}

  void Start(std::uint32_t header_limit, std::uint64_t body_limit) {
    text_.clear();
    spans_.clear();
    fields_.clear();
    if (text_.capacity() > kKeptText) std::string().swap(text_);
    if (spans_.capacity() > kKeptFields) std::vector<FieldSpan>().swap(spans_);
    if (fields_.capacity() > kKeptFields) std::vector<gate::Field>().swap(fields_);
    method_ = target_ = authority_ = {};
    version_ = 0;
    hosts_ = lengths_ = 0;
    transfer_encoding_ = absolute_ = header_scanned_ = false;
    scanned_ = 0;
    beast_.emplace(this);
    beast_->header_limit(header_limit);
    beast_->body_limit(body_limit);
    // Past the header into the body in one call: the body is only skipped.
    beast_->eager(true);
  }

  std::size_t Put(std::string_view bytes) {
    if (!header_scanned_ && !ScanLineEnds(bytes)) return 0;
    // A chunked body ends in at least 5 more bytes ("0\r\n\r\n"), so fewer
    // cannot end it; and Beast, back at a last chunk whose trailer it is
    // waiting for, assumes 5 (a debug build's assertion).
    if (owner_->header_done_ && beast_->chunked() && bytes.size() < kShortestChunkedEnd) return 0;
    in_ = bytes;
    error_code ec;
    const std::size_t used = beast_->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
    in_ = {};
    // Beast takes whole lines only, all of them scanned.
    scanned_ -= std::min(used, scanned_);
    if (ec == http::error::need_more) return used;
    if (ec) {
      if (owner_->state_ != State::kFailed) {
        if (ec == http::error::header_limit) {
          owner_->Fail(431, "request header too large");
        } else if (ec == http::error::body_limit) {
          owner_->Fail(413, "request body too large");
        } else {
          owner_->Fail(400, "malformed request");
        }
      }
      return used;
    }
    if (beast_->is_done()) owner_->state_ = State::kDone;
    return used;
  }

  bool got_some() const { return beast_ && beast_->got_some(); }

  gate::HttpRequest Request() const {
    gate::HttpRequest r;
    r.method = Text(method_);
    r.target = Text(target_);
    r.fields = fields_;
    return r;
  }

  std::string_view method() const { return Text(method_); }
  std::string_view target() const { return Text(target_); }

  std::size_t held_bytes() const {
    return sizeof(*this) + text_.capacity() + spans_.capacity() * sizeof(FieldSpan) +
           fields_.capacity() * sizeof(gate::Field);
  }

 private:
  struct Span {
    std::size_t off = 0;
    std::size_t len = 0;
  };
  struct FieldSpan {
    Span name;
    Span value;
    http::field known = http::field::unknown;
  };

  // Beast's grammar; what the gate makes of it is the owner's.
  class Beast : public http::basic_parser<true> {
   public:
    explicit Beast(Impl* impl) : impl_(impl) {}

   private:
    void on_request_impl(http::verb method, boost::beast::string_view method_str,
                         boost::beast::string_view target, int version, error_code&) override {
      impl_->OnRequestLine(method, View(method_str), View(target), version);
    }
    void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
      ec = http::error::bad_version;  // never called for a request parser
    }
    void on_field_impl(http::field name, boost::beast::string_view name_str,
                       boost::beast::string_view value, error_code& ec) override {
      if (!impl_->OnField(name, View(name_str), View(value))) ec = http::error::bad_value;
    }
    void on_header_impl(error_code& ec) override {
      if (!impl_->OnHeader()) ec = http::error::bad_value;
    }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
      return body.size();  // read and dropped
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions,
                              error_code& ec) override {
      // Beast's grammar lets a quoted extension hold any byte; a proxy might
      // end a line at the LF in it.
      if (!gate::IsFieldValue(View(extensions))) {
        impl_->owner_->Fail(400, "control byte in a chunk extension");
        ec = http::error::bad_chunk_extension;
      }
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   error_code&) override {
      return body.size();
    }
    void on_finish_impl(error_code&) override {}

    Impl* impl_;
  };

  // Beast waits for the blank line that ends a header before it parses the
  // fields in it: a header of bare line ends that arrives in pieces would be
  // waited on until its bound, never refused. So line ends are checked here,
  // each byte once, from where the last call stopped (`bytes` begins at a line
  // that Beast has not taken) to the blank line.
  bool ScanLineEnds(std::string_view bytes) {
    std::size_t i = scanned_;
    for (; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\n') {
        if (i == 0 || bytes[i - 1] != '\r') {
          owner_->Fail(400, "bare LF");
          return false;
        }
        continue;
      }
      if (c != '\r') continue;
      if (i + 1 == bytes.size()) break;  // its LF is yet to come
      if (bytes[i + 1] != '\n') {
        owner_->Fail(400, "bare CR");
        return false;
      }
      if (i == 0 || bytes[i - 1] == '\n') {
        header_scanned_ = true;  // the blank line: what follows is body
        return true;
      }
      ++i;  // its LF
    }
    scanned_ = i;
    return true;
  }

  std::string_view Text(Span s) const { return std::string_view(text_).substr(s.off, s.len); }
  Span Append(std::string_view s) {
    const Span span{text_.size(), s.size()};
    text_.append(s);
    return span;
  }

  void OnRequestLine(http::verb method, std::string_view method_str, std::string_view target,
                     int version) {
    method_ = Append(method_str);
    target_ = Append(target);
    version_ = version;
    owner_->head_ = method == http::verb::head;
  }

  // Beast unfolds obs-fold lines into a buffer of its own, or, when the first
  // line is empty, hands over the value from a later line: either way the
  // value is not right after the colon in the bytes received.
  bool Folded(std::string_view name, std::string_view value) const {
    const std::less<const char*> before;
    const char* const begin = in_.data();
    const char* const end = in_.data() + in_.size();
    if (before(value.data(), begin) || before(end, value.data())) return true;
    for (const char* p = name.data() + name.size() + 1; p < value.data(); ++p) {
      if (*p != ' ' && *p != '\t') return true;
    }
    return false;
  }

  bool OnField(http::field known, std::string_view name, std::string_view value) {
    if (Folded(name, value)) {
      owner_->Fail(400, "obs-fold in a header field");
      return false;
    }
    // A trailer field is read and dropped: it came after the proxy's checks
    // and must never stand for a header field.
    if (owner_->header_done_) return true;
    if (known == http::field::content_length) {
      if (++lengths_ > 1 || !AllDigits(value)) {
        owner_->Fail(400, "Content-Length not a single number");
        return false;
      }
    } else if (known == http::field::host) {
      ++hosts_;
    } else if (known == http::field::transfer_encoding) {
      transfer_encoding_ = true;
    }
    spans_.push_back({Append(name), Append(value), known});
    return true;
  }

  std::string_view Value(const FieldSpan& f) const { return Text(f.value); }

  bool CheckFraming() {
    if (!transfer_encoding_) return true;
    if (version_ < 11) {
      owner_->Fail(400, "Transfer-Encoding in HTTP/1.0");
      return false;
    }
    if (lengths_ > 0) {
      owner_->Fail(400, "Transfer-Encoding with Content-Length");
      return false;
    }
    std::size_t chunked = 0;
    bool last_chunked = false;
    bool unknown = false;
    for (const FieldSpan& f : spans_) {
      if (f.known != http::field::transfer_encoding) continue;
      ForEachElement(Value(f), [&](std::string_view coding) {
        last_chunked = gate::EqualsIgnoreCase(coding, "chunked");
        if (last_chunked) {
          ++chunked;
        } else {
          unknown = true;
        }
      });
    }
    if (!last_chunked || chunked > 1) {
      owner_->Fail(400, "chunked is not the last transfer coding, once");
      return false;
    }
    if (unknown) {
      owner_->Fail(501, "transfer coding not implemented");
      return false;
    }
    return true;
  }

  bool CheckTarget() {
    const std::string_view target = Text(target_);
    if (target.front() == '/') return true;
    if (target == "*" && Text(method_) == "OPTIONS") return true;
    std::string_view rest;
    if (StartsWithIgnoreCase(target, "http://")) {
      rest = target.substr(7);
    } else if (StartsWithIgnoreCase(target, "https://")) {
      rest = target.substr(8);
    } else {
      owner_->Fail(400, "request target not in origin or absolute form");
      return false;
    }
    const std::size_t end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || !IsHostValue(authority)) {
      owner_->Fail(400, "bad authority in the request target");
      return false;
    }
    const std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
    const std::size_t base = target_.off;
    authority_ = {base + static_cast<std::size_t>(authority.data() - target.data()),
                  authority.size()};
    absolute_ = true;
    if (!path.empty() && path.front() == '/') {
      target_ = {base + static_cast<std::size_t>(path.data() - target.data()), path.size()};
    } else {
      // "http://h" and "http://h?q" ask for "/" and "/?q".
      const std::string rooted = "/" + std::string(path);
      target_ = Append(rooted);
    }
    return true;
  }

  bool OnHeader() {
    if (!CheckFraming()) return false;
    if (hosts_ > 1 || (hosts_ == 0 && version_ >= 11)) {
      owner_->Fail(400, "not one Host");
      return false;
    }
    if (!CheckTarget()) return false;
    bool close = false;
    bool keep = false;
    bool expect_continue = false;
    for (const FieldSpan& f : spans_) {
      if (f.known == http::field::host && !IsHostValue(Value(f))) {
        owner_->Fail(400, "bad Host");
        return false;
      }
      if (f.known == http::field::connection) {
        ForEachElement(Value(f), [&](std::string_view token) {
          close = close || gate::EqualsIgnoreCase(token, "close");
          keep = keep || gate::EqualsIgnoreCase(token, "keep-alive");
        });
      } else if (f.known == http::field::expect) {
        ForEachElement(Value(f), [&](std::string_view e) {
          expect_continue = expect_continue || gate::EqualsIgnoreCase(e, "100-continue");
        });
      }
    }
    owner_->keep_alive_ = !close && (version_ >= 11 || keep);
    // 100-continue means nothing to an HTTP/1.0 client, nor without a body.
    const bool body = beast_->chunked() || beast_->content_length().value_or(0) > 0;
    owner_->continue_wanted_ = expect_continue && version_ >= 11 && body;

    // The views, now that the storage no longer grows for this request.
    fields_.reserve(spans_.size() + 1);
    bool host_seen = false;
    for (const FieldSpan& f : spans_) {
      gate::Field field{Text(f.name), Text(f.value)};
      if (absolute_ && f.known == http::field::host) {
        // The authority of an absolute-form target stands for Host.
        field.value = Text(authority_);
        host_seen = true;
      }
      fields_.push_back(field);
    }
    if (absolute_ && !host_seen) fields_.push_back({"Host", Text(authority_)});
    owner_->header_done_ = true;
    return true;
  }

  RequestParser* owner_;
  std::optional<Beast> beast_;
  std::string_view in_;  // the bytes of the put in progress
  std::string text_;     // request line and header fields, as received
  std::vector<FieldSpan> spans_;
  std::vector<gate::Field> fields_;
  Span method_;
  Span target_;  // the path and query the mapping takes
  Span authority_;
  int version_ = 0;
  std::size_t hosts_ = 0;
  std::size_t lengths_ = 0;
  bool transfer_encoding_ = false;
  bool absolute_ = false;
  bool header_scanned_ = false;  // its line ends checked up to the blank line
  std::size_t scanned_ = 0;      // bytes checked at the start of the next Put's
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>(this)) {}
RequestParser::~RequestParser() = default;

void RequestParser::Start(std::uint32_t header_limit, std::uint64_t body_limit) {
  state_ = State::kMore;
  status_ = 0;
  reason_ = {};
  header_done_ = continue_wanted_ = keep_alive_ = head_ = false;
  impl_->Start(header_limit, body_limit);
}

std::size_t RequestParser::Put(std::string_view bytes) {
  if (state_ != State::kMore) return 0;
  return impl_->Put(bytes);
}

void RequestParser::PutEof() {
  if (state_ != State::kMore) return;
  Fail(0, impl_->got_some() ? "incomplete request" : "no request");
}

gate::HttpRequest RequestParser::Request() const { return impl_->Request(); }
std::string_view RequestParser::method() const { return impl_->method(); }
std::string_view RequestParser::target() const { return impl_->target(); }

std::size_t RequestParser::held_bytes() const { return sizeof(*this) + impl_->held_bytes(); }

void RequestParser::Fail(uint16_t status, std::string_view reason) {
  state_ = State::kFailed;
  status_ = status;
  reason_ = reason;
}

}  // namespace gatesrv
