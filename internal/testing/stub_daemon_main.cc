// chk-stubd: a stub verdict daemon for tests and the demo.
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/io.h"
#include "internal/base/strcat.h"
#include "internal/testing/hex.h"
#include "internal/testing/stub_daemon.h"

namespace {

constexpr char kUsage[] = R"(Usage: chk-stubd -s PATH [options]
A stub verdict daemon: answers each request frame on the Unix-domain socket PATH
("@name" for the abstract namespace) with the address echoed, status OK and the
action from its verdict table. A request that does not decode is answered with
an empty address, status FAIL and action BADREQ.

Verdicts (ACTION is a name such as DENY or a number):
  -t, --table FILE        lines "ADDRESS ACTION"; "* ACTION" sets the default;
                          "#" starts a comment line
  -v, --verdict ADDR=ACTION   one entry (repeatable)
  -d, --default ACTION    the action for other addresses (default PASS)
Answer fields (every answer to a request that decodes carries them):
      --status STATUS     the status (OK, FAIL or a number; default OK)
      --ip TEXT           send this ip instead of the request's
      --splashscreen TEXT
      --redirect-location TEXT, --redirect-cookie TEXT
                          send a splashredirect (the other part empty if not given)
      --real-ip TEXT
      --header NAME=VALUE one entry of the header list, at the first "=" (repeatable)
      --captchapage TEXT
      --hex-texts         every TEXT, NAME and VALUE above is hexadecimal byte
                          pairs, for bytes that a command line cannot carry (NUL)
Faults:
      --raw HEX           send these bytes instead of the answer frame
      --length N          announce N bytes; the payload is cut or zero-padded to N
      --frames N          send the answer frame N times back to back
      --chunk N           write N bytes at a time
      --delay MS          pause MS milliseconds before each write
      --close-after N     close after N bytes of the answer (0: no answer)
      --reset             close without reading the request: the client sees
                          "connection reset by peer"
      --hold              keep the connection open after answering, until the
                          client closes (with --close-after 0: silence)
      --no-read           answer without waiting for the request
Running:
      --record FILE       append each request received to FILE, one hex line each
      --log FILE          log to FILE (appending) instead of standard error
      --fast              no line per connection (for benchmarks)
      --loop              serve on one thread with epoll instead of a thread per
                          connection (the fault modes keep a thread each)
      --background        return once listening; the daemon goes on in the
                          background, detached from the standard streams
      --pid-file FILE     write the daemon's process id to FILE
  -h, --help              this text
A socket file at PATH is replaced only when it refuses connections: a daemon
that accepts them there is left alone, and chk-stubd exits with status 2.
Once it serves it logs "chk-stubd: listening on PATH"; it stops on SIGTERM or
SIGINT and removes its socket file.
)";

// Ends with status 2, the same status as a usage error. The calls come from code that still has
// the caller's standard error: Detach gives that up in the child, where Die is not used
// afterwards.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "chk-stubd: %s\n", msg.c_str());
  std::exit(2);
}

// errno is cleared first because strtoull reports overflow there and does not reset it on success.
// end == text catches an empty argument, *end a tail as in "12x", and the look at the first
// character "-1", which strtoull would wrap to a huge value. Base 10 makes "010" ten and refuses
// "0x10" at the x.
std::size_t Number(const char* opt, const char* text) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    Die(base::StrCat("--", opt, ": want a number, got \"", text, "\""));
  }
  return static_cast<std::size_t>(v);
}

int32_t Action(const char* text) {
  auto a = testing_util::ParseAction(text);
  if (!a) Die(base::StrCat("unknown action \"", text, "\""));
  return *a;
}

// Counts digits over the whole text with blanks left out: "00 ff" has 4 and passes, "0ff" has 3
// and does not, and an empty text passes with 0. It is run before FromHex, so that a mistyped
// argument ends with a message.
bool IsHex(std::string_view s) {
  std::size_t digits = 0;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    // isxdigit is undefined for negative values other than EOF, and a plain char above 0x7f may be
    // negative.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    ++digits;
  }
  return digits % 2 == 0;
}

// Long options without a short form.
enum LongOption : int {
  // Starting at 1000 keeps these apart from the letters of the short options, because both come
  // back from getopt_long as one int and meet in the same switch.
  kRaw = 1000,
  kLength,
  kFrames,
  kChunk,
  kDelay,
  kCloseAfter,
  kReset,
  kHold,
  kNoRead,
  kRecord,
  kLog,
  kFast,
  kBackground,
  kPidFile,
  kStatus,
  kIp,
  kSplashscreen,
  kRedirectLocation,
  kRedirectCookie,
  kRealIp,
  kHeader,
  kCaptchapage,
  kHexTexts,
  kLoop,
};

std::string Text(const char* opt, const std::string& text, bool hex) {
  if (!hex) return text;
  if (!IsHex(text)) Die(base::StrCat("--", opt, ": want hexadecimal byte pairs"));
  std::vector<uint8_t> bytes = testing_util::FromHex(text);
  // Built from a pair of iterators, so zero bytes survive: "00 69 70" becomes a string of three
  // bytes.
  return {bytes.begin(), bytes.end()};
}

// Sets the answer field of one text option.
void SetText(int opt, const std::string& text, bool hex, msg::Response* reply, bool* echo_ip) {
  // Makes the redirect on first use. Either redirect option therefore yields one with its other
  // part empty, both fill the same object, and with neither the pointer stays null, which is a
  // different answer from an empty redirect.
  auto redirect = [&]() -> msg::SplashRedirect& {
    if (!reply->Splashredirect) reply->Splashredirect = std::make_unique<msg::SplashRedirect>();
    return *reply->Splashredirect;
  };
  switch (opt) {
    case kIp:
      reply->Ip = Text("ip", text, hex);
      *echo_ip = false;
      break;
    case kSplashscreen:
      reply->Splashscreen = Text("splashscreen", text, hex);
      break;
    case kRedirectLocation:
      redirect().Location = Text("redirect-location", text, hex);
      break;
    case kRedirectCookie:
      redirect().Cookie = Text("redirect-cookie", text, hex);
      break;
    case kRealIp:
      reply->RealIp = Text("real-ip", text, hex);
      break;
    case kHeader: {
      // The split comes before the hex decoding, so a name can hold an encoded "=": with
      // --hex-texts, "3d=003d" gives the name "=" and a value made of a zero byte and "=". Plain
      // "a=b=c" gives the name a and the value b=c.
      const std::size_t eq = text.find('=');
      if (eq == std::string::npos) Die("--header: want NAME=VALUE");
      msg::Header h;
      h.Name = Text("header", text.substr(0, eq), hex);
      h.Value = Text("header", text.substr(eq + 1), hex);
      reply->Header.push_back(std::move(h));
      break;
    }
    case kCaptchapage:
      reply->Captchapage = Text("captchapage", text, hex);
      break;
    default:
      break;
  }
}

// With a null flag getopt_long returns the last column, which TakeOption switches on. The second
// column must agree with whether that case reads arg. The row of zeros ends the table.
constexpr option kOptions[] = {
    {"socket", required_argument, nullptr, 's'},
    {"table", required_argument, nullptr, 't'},
    {"verdict", required_argument, nullptr, 'v'},
    {"default", required_argument, nullptr, 'd'},
    {"raw", required_argument, nullptr, kRaw},
    {"length", required_argument, nullptr, kLength},
    {"frames", required_argument, nullptr, kFrames},
    {"chunk", required_argument, nullptr, kChunk},
    {"delay", required_argument, nullptr, kDelay},
    {"close-after", required_argument, nullptr, kCloseAfter},
    {"reset", no_argument, nullptr, kReset},
    {"hold", no_argument, nullptr, kHold},
    {"no-read", no_argument, nullptr, kNoRead},
    {"record", required_argument, nullptr, kRecord},
    {"log", required_argument, nullptr, kLog},
    {"fast", no_argument, nullptr, kFast},
    {"background", no_argument, nullptr, kBackground},
    {"pid-file", required_argument, nullptr, kPidFile},
    {"status", required_argument, nullptr, kStatus},
    {"ip", required_argument, nullptr, kIp},
    {"splashscreen", required_argument, nullptr, kSplashscreen},
    {"redirect-location", required_argument, nullptr, kRedirectLocation},
    {"redirect-cookie", required_argument, nullptr, kRedirectCookie},
    {"real-ip", required_argument, nullptr, kRealIp},
    {"header", required_argument, nullptr, kHeader},
    {"captchapage", required_argument, nullptr, kCaptchapage},
    {"hex-texts", no_argument, nullptr, kHexTexts},
    {"loop", no_argument, nullptr, kLoop},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// What the command line asks for.
struct Config {
  // main moves this into Listen, so whatever is needed later has to be copied out before.
  testing_util::StubDaemon::Options daemon;
  bool background = false;
  bool fast = false;
  std::string pid_file;
  std::string log_file;
  bool hex_texts = false;
  // The answer's texts, taken once --hex-texts is known.
  std::vector<std::pair<int, std::string>> texts;
};

// Runs while the options are being read, so an unreadable or malformed table ends the program
// before anything listens. A parse error is prefixed with the file name.
void ReadTable(const char* file, testing_util::VerdictTable* verdicts) {
  std::ifstream in(file);
  if (!in) Die(base::StrCat("cannot read ", file));
  std::stringstream text;
  text << in.rdbuf();
  if (base::Error err = testing_util::ParseVerdicts(text.str(), verdicts)) {
    Die(base::StrCat(file, ": ", err.Message()));
  }
}

// Takes one option into *config; false for an option that getopt rejected.
bool TakeOption(int c, const char* arg, Config* config) {
  testing_util::StubScript& s = config->daemon.script;
  switch (c) {
    case 's':
      config->daemon.path = arg;
      break;
    case 't':
      ReadTable(arg, &s.verdicts);
      break;
    case 'v': {
      const std::string_view e = arg;
      // Splits at the last "=", unlike --header: "a=b=DENY" sets the address a=b to DENY. A later
      // entry for the same address replaces the earlier one.
      const std::size_t eq = e.rfind('=');
      if (eq == std::string_view::npos) Die("--verdict: want ADDR=ACTION");
      s.verdicts.actions[std::string(e.substr(0, eq))] = Action(arg + eq + 1);
      break;
    }
    case 'd':
      s.verdicts.default_action = Action(arg);
      break;
    case kRaw:
      if (!IsHex(arg)) Die("--raw: want hexadecimal byte pairs");
      s.raw = testing_util::FromHex(arg);
      break;
    case kLength: {
      const std::size_t n = Number("length", arg);
      // Checked before the cast, which would wrap: 65536 would be announced as 0.
      if (n > 65535) Die("--length: at most 65535");
      s.length_field = static_cast<uint16_t>(n);
      break;
    }
    case kFrames:
      s.frames = static_cast<int>(Number("frames", arg) & 0xFFFF);
      break;
    case kChunk:
      s.chunk = Number("chunk", arg);
      break;
    case kDelay:
      s.delay = std::chrono::milliseconds(Number("delay", arg) & 0x7FFFFFFF);
      break;
    case kCloseAfter:
      s.close_after = Number("close-after", arg);
      break;
    case kReset:
      // --reset and --hold set the same field, so the later of the two wins.
      s.end = testing_util::StubScript::End::kReset;
      break;
    case kHold:
      s.end = testing_util::StubScript::End::kHold;
      break;
    case kNoRead:
      s.read_request = false;
      break;
    case kRecord:
      config->daemon.record_path = arg;
      break;
    case kLog:
      config->log_file = arg;
      break;
    case kFast:
      config->fast = true;
      break;
    case kBackground:
      config->background = true;
      break;
    case kPidFile:
      config->pid_file = arg;
      break;
    case kStatus: {
      const auto v = testing_util::ParseStatus(arg);
      if (!v) Die(base::StrCat("unknown status \"", arg, "\""));
      // The cast lets through numbers that have no name in the enum, such as -3, so that such a
      // status can be sent as well.
      s.reply.Status = static_cast<msg::Response_Status>(*v);
      break;
    }
    case kIp:
    case kSplashscreen:
    case kRedirectLocation:
    case kRedirectCookie:
    case kRealIp:
    case kHeader:
    case kCaptchapage:
      config->texts.emplace_back(c, arg);
      break;
    case kHexTexts:
      config->hex_texts = true;
      break;
    case kLoop:
      config->daemon.loop = true;
      break;
    // getopt_long gives '?' for an unknown option or a missing argument, after printing its own
    // message; the caller adds the usage text and ends with status 2.
    default:
      return false;
  }
  return true;
}

// The command line into *config; the exit status when there is nothing to
// serve (the help text, a usage error).
std::optional<int> ParseCommandLine(int argc, char** argv, Config* config) {
  config->daemon.log_fd = 2;
  config->daemon.keep_requests = false;  // nobody asks for them: --record keeps them
  for (int c; (c = getopt_long(argc, argv, "s:t:v:d:h", kOptions, nullptr)) != -1;) {
    if (c == 'h') {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!TakeOption(c, optarg, config)) {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (config->daemon.path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  testing_util::StubScript& s = config->daemon.script;
  // Runs after the whole command line has been read, so --hex-texts counts at any position, also
  // behind the texts. A bad text is therefore reported after a bad --status, whatever their order.
  for (const auto& [opt, text] : config->texts) {
    SetText(opt, text, config->hex_texts, &s.reply, &s.echo_ip);
  }
  return std::nullopt;
}

void WritePidFile(const std::string& file, pid_t pid) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) Die(base::StrCat("cannot write ", file));
  std::fprintf(f, "%d\n", static_cast<int>(pid));
  std::fclose(f);
}

// Goes on in a child process of its own session, detached from the caller's
// streams; the caller's process writes the pid file and ends.
void Detach(const std::string& pid_file) {
  // main calls this between Listen and Serve. Open sockets pass through fork, threads do not: in
  // the child just the calling thread goes on, so the threads that serve must be started
  // afterwards.
  pid_t pid = ::fork();
  if (pid < 0) Die(base::StrCat("fork: ", std::strerror(errno)));
  if (pid > 0) {
    // Written before the parent ends, so a caller that waited for the command can read the file at
    // once.
    if (!pid_file.empty()) WritePidFile(pid_file, pid);
    std::_Exit(0);  // the child owns the socket file now
  }
  ::setsid();
  // Let go of the caller's streams, so that a caller reading them to the end
  // (a shell's $(...), a test) is not kept waiting by the daemon.
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    // null_fd may itself be 0, 1 or 2 if the caller started us with that stream closed; dup2 onto
    // itself changes nothing, and closing it here would leave the stream closed again.
    if (null_fd > 2) ::close(null_fd);
  }
}

}  // namespace

// The order matters: signals are blocked before threads start, the log file and the socket are
// opened before Detach so that their errors reach the caller with status 2, and Serve comes after
// Detach because of the fork.
int main(int argc, char** argv) {
  Config config;
  if (const std::optional<int> status = ParseCommandLine(argc, argv, &config)) return *status;
  testing_util::StubDaemon::Options& opts = config.daemon;

  // The signals that stop the daemon are taken by sigwait below; block them
  // before any thread exists so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // sigwait needs the signals blocked, or their default action would end the process without Stop.
  // The mask passes through fork, so it holds in the background child too.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!config.log_file.empty()) {
    opts.log_fd = ::open(config.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (opts.log_fd < 0) Die(base::StrCat("cannot write ", config.log_file));
  } else if (config.background) {
    opts.log_fd = -1;  // standard error is given up below
  }
  // The start and stop lines are logged also in the fast mode: callers wait for
  // "listening on" to know that the daemon serves.
  const int log_fd = opts.log_fd;
  // Done after the copy above: the daemon gets no descriptor to log to, while log_fd still serves
  // for the two lines that main writes.
  if (config.fast) opts.log_fd = -1;
  // Copied because opts is moved from when Listen is called.
  const std::string path = opts.path;
  base::Error err;
  auto daemon = testing_util::StubDaemon::Listen(std::move(opts), &err);
  if (!daemon) Die(std::string(err.Message()));

  // Listening already, so the caller may connect as soon as we return.
  if (config.background) {
    Detach(config.pid_file);
  } else if (!config.pid_file.empty()) {
    WritePidFile(config.pid_file, ::getpid());
  }

  daemon->Serve();
  if (log_fd >= 0) base::WriteFd(log_fd, base::StrCat("chk-stubd: listening on ", path, "\n"));
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  // Stop comes before the last line, so a reader of the log who sees that line knows that the
  // daemon has ended its connections.
  daemon->Stop();
  if (log_fd >= 0) base::WriteFd(log_fd, base::StrCat("chk-stubd: stopped by signal ", sig, "\n"));
  return 0;
}
