// The codec side by side with libprotobuf's generated code for the same schema,
// in one binary, on the same bytes: a fresh message per decode and a new buffer
// per encode, and for the 1.6 KB answer and a request with 10 headers also one
// message reused for every decode on both sides (UnmarshalReuse; libprotobuf's
// ParseFromArray into the same object). Before anything is timed, every input is
// decoded and encoded again by both sides and must give back the same bytes,
// decoding into a reused message must give what a fresh one gets, and encodings
// must be identical. The last line printed holds the ratios libprotobuf time /
// our time.
//
// Allocations are counted through the global operator new, which libprotobuf's
// shared library also reaches, and reported as "allocs" per operation.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/testing/oracle_convert.h"
#include "oracle_message.pb.h"

namespace {

size_t g_allocs = 0;

void* CountedAlloc(size_t n) {
  ++g_allocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  std::fputs("codec_bench: out of memory\n", stderr);
  std::abort();
}

}  // namespace

void* operator new(size_t n) { return CountedAlloc(n); }
void* operator new[](size_t n) { return CountedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "codec_bench: %s\n", what);
  std::abort();
}

Bytes FromString(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- Inputs ------------------------------------------------------------------

// The answer to 1.2.3.4: status OK, action DENY, the other texts empty.
const Bytes kAnswer19 = {0x0A, 0x07, 0x31, 0x2E, 0x32, 0x2E, 0x33, 0x2E, 0x34, 0x10,
                         0x00, 0x18, 0x02, 0x22, 0x00, 0x32, 0x00, 0x42, 0x00};

// status FAIL, action DENY, a redirect, one header entry.
const Bytes kExample38 = {0x0A, 0x07, 0x31, 0x2E, 0x32, 0x2E, 0x33, 0x2E, 0x34, 0x10,
                          0x01, 0x18, 0x02, 0x22, 0x00, 0x2A, 0x09, 0x0A, 0x02, 0x2F,
                          0x73, 0x12, 0x03, 0x6B, 0x3D, 0x76, 0x32, 0x00, 0x3A, 0x06,
                          0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x42, 0x00};

constexpr const char* kHeaderNames[] = {
    "Set-Cookie", "Cache-Control",           "Content-Type", "X-Frame-Options", "Location", "Vary",
    "Expires",    "Content-Security-Policy", "X-Request-Id", "Pragma",
};

std::string Text(std::string_view seed, size_t n) {
  std::string s;
  while (s.size() < n) s.append(seed);
  s.resize(n);
  return s;
}

constexpr std::string_view kHeaderValueSeed =
    "max-age=0, no-store, must-revalidate; token=8f14e45fceea167a5a36 ";

// A splash answer with a redirect and longer texts, then header entries of
// `value_len`-byte values: at least `min_headers` of them, and as many as it
// takes for the encoding to have at least `min_bytes` bytes.
Bytes BigResponse(int min_headers, size_t min_bytes, size_t value_len) {
  oracle::Response r;
  r.set_ip("203.0.113.195");
  r.set_status(oracle::Response::OK);
  r.set_action(oracle::Response::SPLASH);
  r.set_splashscreen(Text("<html><body>Checking your browser&hellip;</body></html>", 180));
  oracle::SplashRedirect* sr = r.mutable_splashredirect();
  sr->set_location(Text("https://www.example.org/.well-known/check?return=%2Fshop%2Fcart", 110));
  sr->set_cookie(Text("vt=Zm9vYmFyYmF6cXV4; Path=/; Max-Age=3600; HttpOnly; ", 90));
  r.set_realip("198.51.100.7");
  r.set_captchapage(Text("<form action=/captcha method=post><input name=c></form>", 120));
  while (r.header_size() < min_headers || r.ByteSizeLong() < min_bytes) {
    oracle::Header* h = r.add_header();
    h->set_name(kHeaderNames[static_cast<size_t>(r.header_size() - 1) % std::size(kHeaderNames)]);
    h->set_value(Text(kHeaderValueSeed, value_len));
  }
  return FromString(r.SerializeAsString());
}

const Bytes& Response1600() {
  static const Bytes b = BigResponse(20, 0, 40);
  return b;
}
const Bytes& Response64K() {
  static const Bytes b = BigResponse(0, 64000, 60);
  return b;
}

// Request inputs, built the same way on both sides.
struct RequestCase {
  msg::Request ours;
  oracle::Request theirs;
};

RequestCase Request21() {
  RequestCase c;
  c.ours.Ip = "1.2.3.4";
  // libprotobuf writes only the text fields that were set; ours writes all.
  c.theirs = testing_util::ToOracle(c.ours);
  return c;
}

RequestCase Request10Headers() {
  RequestCase c;
  c.ours.Ip = "203.0.113.195";
  c.ours.Ua = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";
  c.ours.Url = "https://shop.example.org/cart?id=42";
  c.ours.Uid = "u-5f2b9c";
  c.ours.Host = "shop.example.org";
  c.ours.Locale = "en-GB";
  static constexpr std::pair<const char*, const char*> kHeaders[] = {
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
      {"Accept-Language", "en-GB,en;q=0.5"},
      {"Accept-Encoding", "gzip, deflate, br"},
      {"Referer", "https://shop.example.org/"},
      {"Cookie", "session=3b1f0c; theme=dark"},
      {"Connection", "keep-alive"},
      {"Upgrade-Insecure-Requests", "1"},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"X-Forwarded-For", "198.51.100.7"},
  };
  for (const auto& [name, value] : kHeaders) c.ours.Header.push_back(msg::Header{name, value});
  c.theirs = testing_util::ToOracle(c.ours);
  return c;
}

// ---- Checks before timing ----------------------------------------------------

// Ours and Theirs: msg::Response and oracle::Response, or the two Requests.
template <class Ours, class Theirs>
void CheckDecodeInput(const Bytes& in, const char* what) {
  Ours ours;
  if (base::Error err = ours.Unmarshal(in)) {
    std::fprintf(stderr, "codec_bench: %s: our decoder: %.*s\n", what,
                 static_cast<int>(err.Message().size()), err.Message().data());
    std::abort();
  }
  msg::MarshalResult again = ours.Marshal();
  if (again.err || again.data != in) Die("our decode + encode does not give back the input");
  // A message that held what another input left (a Request fails on it), then
  // this one twice, as the reuse benchmarks run.
  Ours reused;
  (void)reused.UnmarshalReuse(kExample38);
  for (int i = 0; i < 2; ++i) {
    if (reused.UnmarshalReuse(in)) Die("our decoder rejects the input in a reused message");
  }
  if (!(reused == ours)) Die("decoding into a reused message differs from a fresh decode");
  Theirs theirs;
  if (!theirs.ParseFromArray(in.data(), static_cast<int>(in.size())))
    Die("libprotobuf rejects the input");
  if (FromString(theirs.SerializeAsString()) != in)
    Die("libprotobuf decode + encode differs from the input");
}

void CheckEncodeCase(const RequestCase& c, const char* what) {
  msg::MarshalResult ours = c.ours.Marshal();
  if (ours.err) Die("our encoder failed");
  if (ours.data != FromString(c.theirs.SerializeAsString())) {
    std::fprintf(stderr, "codec_bench: %s: the two encodings differ\n", what);
    std::abort();
  }
}

// ---- Benchmarks ----------------------------------------------------------------

void CountAllocs(benchmark::State& state, size_t before, size_t bytes) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocs - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.SetLabel(std::to_string(bytes) + " B");
}

void DecodeOurs(benchmark::State& state, const Bytes& in) {
  size_t before = g_allocs;
  for (auto _ : state) {
    msg::Response r;
    base::Error err = r.Unmarshal(in);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(&r);
  }
  CountAllocs(state, before, in.size());
}

void DecodeLibprotobuf(benchmark::State& state, const Bytes& in) {
  size_t before = g_allocs;
  for (auto _ : state) {
    oracle::Response r;
    bool ok = r.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(&r);
  }
  CountAllocs(state, before, in.size());
}

// One message for every decode; the first decode, before counting starts, gives
// it the storage that later ones reuse.
template <class Ours>
void DecodeOursReused(benchmark::State& state, const Bytes& in) {
  Ours r;
  if (r.UnmarshalReuse(in)) Die("our decoder rejects the input");
  size_t before = g_allocs;
  for (auto _ : state) {
    base::Error err = r.UnmarshalReuse(in);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(&r);
  }
  CountAllocs(state, before, in.size());
}

template <class Theirs>
void DecodeLibprotobufReusedAs(benchmark::State& state, const Bytes& in) {
  Theirs r;
  if (!r.ParseFromArray(in.data(), static_cast<int>(in.size())))
    Die("libprotobuf rejects the input");
  size_t before = g_allocs;
  for (auto _ : state) {
    bool ok = r.ParseFromArray(in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(&r);
  }
  CountAllocs(state, before, in.size());
}

void EncodeOurs(benchmark::State& state, const RequestCase& c) {
  size_t before = g_allocs;
  for (auto _ : state) {
    msg::MarshalResult out = c.ours.Marshal();
    benchmark::DoNotOptimize(out.data.data());
  }
  CountAllocs(state, before, static_cast<size_t>(c.ours.Size()));
}

void EncodeLibprotobuf(benchmark::State& state, const RequestCase& c) {
  size_t before = g_allocs;
  for (auto _ : state) {
    std::string out = c.theirs.SerializeAsString();
    benchmark::DoNotOptimize(out.data());
  }
  CountAllocs(state, before, c.theirs.ByteSizeLong());
}

void BM_Decode_Answer19_Ours(benchmark::State& s) { DecodeOurs(s, kAnswer19); }
void BM_Decode_Answer19_Libprotobuf(benchmark::State& s) { DecodeLibprotobuf(s, kAnswer19); }
void BM_Decode_Example38_Ours(benchmark::State& s) { DecodeOurs(s, kExample38); }
void BM_Decode_Example38_Libprotobuf(benchmark::State& s) { DecodeLibprotobuf(s, kExample38); }
void BM_Decode_Response1600_Ours(benchmark::State& s) { DecodeOurs(s, Response1600()); }
void BM_Decode_Response1600_Libprotobuf(benchmark::State& s) {
  DecodeLibprotobuf(s, Response1600());
}
void BM_Decode_Response1600_LibprotobufReused(benchmark::State& s) {
  DecodeLibprotobufReusedAs<oracle::Response>(s, Response1600());
}
void BM_Decode_Response1600_OursReused(benchmark::State& s) {
  DecodeOursReused<msg::Response>(s, Response1600());
}
void BM_Decode_Response64K_Ours(benchmark::State& s) { DecodeOurs(s, Response64K()); }
void BM_Decode_Response64K_Libprotobuf(benchmark::State& s) { DecodeLibprotobuf(s, Response64K()); }

const RequestCase& Req21() {
  static const RequestCase c = Request21();
  return c;
}
const RequestCase& Req10() {
  static const RequestCase c = Request10Headers();
  return c;
}
const Bytes& Request10HeadersBytes() {
  static const Bytes b = Req10().ours.Marshal().data;
  return b;
}
void BM_Decode_Request10Headers_OursReused(benchmark::State& s) {
  DecodeOursReused<msg::Request>(s, Request10HeadersBytes());
}
void BM_Decode_Request10Headers_LibprotobufReused(benchmark::State& s) {
  DecodeLibprotobufReusedAs<oracle::Request>(s, Request10HeadersBytes());
}
void BM_Encode_Request21_Ours(benchmark::State& s) { EncodeOurs(s, Req21()); }
void BM_Encode_Request21_Libprotobuf(benchmark::State& s) { EncodeLibprotobuf(s, Req21()); }
void BM_Encode_Request10Headers_Ours(benchmark::State& s) { EncodeOurs(s, Req10()); }
void BM_Encode_Request10Headers_Libprotobuf(benchmark::State& s) { EncodeLibprotobuf(s, Req10()); }

BENCHMARK(BM_Decode_Answer19_Ours);
BENCHMARK(BM_Decode_Answer19_Libprotobuf);
BENCHMARK(BM_Decode_Example38_Ours);
BENCHMARK(BM_Decode_Example38_Libprotobuf);
BENCHMARK(BM_Decode_Response1600_Ours);
BENCHMARK(BM_Decode_Response1600_Libprotobuf);
BENCHMARK(BM_Decode_Response1600_LibprotobufReused);
BENCHMARK(BM_Decode_Response1600_OursReused);
BENCHMARK(BM_Decode_Response64K_Ours);
BENCHMARK(BM_Decode_Response64K_Libprotobuf);
BENCHMARK(BM_Decode_Request10Headers_OursReused);
BENCHMARK(BM_Decode_Request10Headers_LibprotobufReused);
BENCHMARK(BM_Encode_Request21_Ours);
BENCHMARK(BM_Encode_Request21_Libprotobuf);
BENCHMARK(BM_Encode_Request10Headers_Ours);
BENCHMARK(BM_Encode_Request10Headers_Libprotobuf);

// ---- Ratios ----------------------------------------------------------------------

// Passes everything to the console and keeps each benchmark's time per
// operation (the median over repetitions, when there are several).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Iteration) {
        times_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      } else if (run.aggregate_name == "median") {
        // Only the aggregates are reported with --benchmark_report_aggregates_only.
        medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median time per operation, or a negative number when the benchmark did not run.
  double Time(const std::string& name) const {
    if (auto m = medians_.find(name); m != medians_.end()) return m->second;
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return -1;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

std::string Ratio(const RatioReporter& r, const std::string& theirs, const std::string& ours) {
  double t = r.Time(theirs), o = r.Time(ours);
  if (t <= 0 || o <= 0) return "n/a";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", t / o);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  using Resp = msg::Response;
  using TheirResp = oracle::Response;
  CheckDecodeInput<Resp, TheirResp>(kAnswer19, "19-byte answer");
  CheckDecodeInput<Resp, TheirResp>(kExample38, "38-byte example");
  CheckDecodeInput<Resp, TheirResp>(Response1600(), "1.6 KB response");
  CheckDecodeInput<Resp, TheirResp>(Response64K(), "64 KB response");
  CheckEncodeCase(Req21(), "21-byte request");
  CheckEncodeCase(Req10(), "10-header request");
  CheckDecodeInput<msg::Request, oracle::Request>(Request10HeadersBytes(), "10-header request");

  // Noise-resistant defaults (repetitions in random order, medians reported);
  // flags given on the command line come later and win.
  static char reps[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args = {argv[0], reps, interleave, aggregates};
  args.insert(args.end(), argv + 1, argv + argc);
  int nargs = static_cast<int>(args.size());
  benchmark::Initialize(&nargs, args.data());
  if (benchmark::ReportUnrecognizedArguments(nargs, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const std::string d = "BM_Decode_", e = "BM_Encode_";
  auto pair = [&](const std::string& base) {
    return Ratio(reporter, base + "_Libprotobuf", base + "_Ours");
  };
  // Our cost per byte at 64 KB over that at 1.6 KB: 1.00 is linear growth.
  std::string growth = "n/a";
  double t16 = reporter.Time(d + "Response1600_Ours"), t64 = reporter.Time(d + "Response64K_Ours");
  if (t16 > 0 && t64 > 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f",
                  (t64 / static_cast<double>(Response64K().size())) /
                      (t16 / static_cast<double>(Response1600().size())));
    growth = buf;
  }
  auto reused = [&](const std::string& base) {
    return Ratio(reporter, base + "_LibprotobufReused", base + "_OursReused");
  };
  std::printf(
      "ratios (libprotobuf time / ours): decode answer19 %s, example38 %s, response1600 %s "
      "(against libprotobuf reusing its message %s), response64K %s; both reusing one message: "
      "reuse1600 %s, reuserequest10headers %s; encode request21 %s, request10headers %s; "
      "our per-byte decode cost 64K/1.6K %s\n",
      pair(d + "Answer19").c_str(), pair(d + "Example38").c_str(), pair(d + "Response1600").c_str(),
      Ratio(reporter, d + "Response1600_LibprotobufReused", d + "Response1600_Ours").c_str(),
      pair(d + "Response64K").c_str(), reused(d + "Response1600").c_str(),
      reused(d + "Request10Headers").c_str(), pair(e + "Request21").c_str(),
      pair(e + "Request10Headers").c_str(), growth.c_str());
  benchmark::Shutdown();
  return 0;
}
