// Canonical JSON (strict read, sorted tree, canonical write) side by side with the anchor
// library's parse and compact dump of the same text. Compare the ratios, not the times:
//   signal:   a ~1 KB signalling message;
//   envelope: a ~60 KB envelope-sized object (a signed envelope whose body lists files).
// Both inputs are ASCII with integer numbers, where both sides produce the same bytes (checked
// once at start).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "kep/jcs.h"

namespace {

std::string RandomB64u(std::mt19937& rng, size_t n) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kAlpha[rng() % 64];
  return s;
}

std::string SignalMessage() {
  std::mt19937 rng(1);
  std::string s =
      R"({"t":"session.request","to":"123456786","rid":"r-)" + RandomB64u(rng, 16) +
      R"(","sid":")" + RandomB64u(rng, 22) +
      R"(","viewer_name":"Support desk \u2014 Anna","caps":["screen.view",)"
      R"("input.control","clipboard.read","clipboard.write","fs.browse"],)"
      R"("client":{"app":"kestrova","version":"1.4.2","platform":"linux","build":20412},)"
      R"("protos":["kep/1","kep/2"],"features":["video.h264","input.v1",)"
      R"("clipboard.text","chat.v1","cursor.v1"],"ts":1718000000123,"seq":17,"chain":[")" +
      RandomB64u(rng, 420) + R"("],"key":")" + RandomB64u(rng, 43) + R"(","sig":")" +
      RandomB64u(rng, 86) + R"("})";
  return s;
}

std::string EnvelopeObject() {
  std::mt19937 rng(2);
  std::string body = R"({"t":"fs.list","rid":"r-1","path":"/home/anna/Documents","entries":[)";
  for (int i = 0; body.size() < 58000; ++i) {
    if (i) body += ',';
    body += R"({"name":"report-)" + std::to_string(i) + "-" + RandomB64u(rng, 12) +
            R"(.pdf","size":)" + std::to_string(rng() % 100000000) + R"(,"mtime":)" +
            std::to_string(1700000000 + rng() % 10000000) + R"(,"dir":)" +
            (rng() % 5 == 0 ? "true" : "false") + R"(,"mode":420,"hidden":false})";
  }
  body += "]}";
  return R"({"v":1,"sid":")" + RandomB64u(rng, 22) +
         R"(","from":"123456786","to":"987654325","key":")" + RandomB64u(rng, 43) +
         R"(","seq":4711,"ts":1718000000123,"type":"fs.list","body":)" + body + R"(,"sig":")" +
         RandomB64u(rng, 86) + R"("})";
}

const std::string& Input(int which) {
  static const std::string signal = SignalMessage();
  static const std::string envelope = EnvelopeObject();
  return which == 0 ? signal : envelope;
}

void CheckSameOutput() {
  for (int which : {0, 1}) {
    const std::string& in = Input(which);
    auto ours = kestrova::kep::CanonicalJSON(in);
    const std::string anchor = nlohmann::json::parse(in).dump();
    if (!ours || *ours != anchor) {
      std::fprintf(stderr, "bench_jcs: outputs differ for input %d\n", which);
      std::abort();
    }
  }
}

void BM_CanonicalJSON(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto err = kestrova::kep::CanonicalJSON(in, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_AnchorParseDump(benchmark::State& state) {
  const std::string& in = Input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string out = nlohmann::json::parse(in).dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_CanonicalJSON)->ArgName("envelope")->Arg(0)->Arg(1);
BENCHMARK(BM_AnchorParseDump)->ArgName("envelope")->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  CheckSameOutput();
  std::fprintf(stderr, "inputs: signal %zu bytes, envelope %zu bytes\n", Input(0).size(),
               Input(1).size());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
