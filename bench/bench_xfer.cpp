// A download as the file service runs it (verified open, consent check per chunk, limiter,
// 16 KiB reads, SHA-256, channel send to a fake channel that only counts bytes) side by side
// with bare SHA-256 over the same number of bytes in 16 KiB pieces. Compare the ratio: the
// service's own overhead is 1 - bare/download. The file is 256 MiB and stays in the page
// cache after the first run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent/fs/xfer/fake.h"
#include "agent/fs/xfer/xfer.h"
#include "platform/crypto/crypto.h"

namespace {

namespace fs = std::filesystem;
namespace xfer = kestrova::xfer;
namespace kep = kestrova::kep;
namespace crypto = kestrova::crypto;

constexpr size_t kSize = size_t{256} << 20;

class NoSensitive : public kestrova::canon::Sensitive {
 public:
  bool SensitivePath(std::string_view) const override { return false; }
};

struct Fixture {
  fs::path dir;
  std::string file;
  Fixture() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("bench_xfer." + std::to_string(rd()));
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "data");
    file = (dir / "home" / "big.bin").string();
    std::vector<char> block(1 << 20);
    std::mt19937 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    std::ofstream out(file, std::ios::binary);
    for (size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), block.size());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_Download(benchmark::State& state) {
  Fixture& fx = Shared();
  NoSensitive sensitive;
  std::vector<uint8_t> key(32, 1);
  auto canonFS = kestrova::canon::FS::New((fx.dir / "home").string(), &sensitive, nullptr, key);
  if (!canonFS) {
    state.SkipWithError("canon FS");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    kestrova::consent::SessionID sid;
    sid.bytes[0] = 1;
    xfer::fake::Policy policy(sid);
    xfer::fake::Peer peer;
    xfer::fake::Channels channels;
    channels.OnCreate([](xfer::fake::Channel& ch) { ch.CountOnly(); });
    xfer::Config cfg;
    cfg.SID = sid;
    cfg.PeerID = "123456786";
    cfg.policy = &policy;
    cfg.peer = &peer;
    cfg.channels = &channels;
    cfg.FS = canonFS->get();
    cfg.Quarantine.DataDir = (fx.dir / "data").string();
    auto svc = xfer::Service::New(cfg);
    if (!svc) {
      state.SkipWithError("service");
      return;
    }
    kep::CtlFileRequest m;
    m.rid = 1;
    m.xfer_id = "000000000000000" + std::to_string(n++ % 10);
    m.path = fx.file;
    (*svc)->Handle(m);
    if (!peer.WaitFor(
            [](const auto& sent, const auto& replies) {
              for (auto& s : sent) {
                if (s.type == "file.done" || s.type == "file.error") return true;
              }
              return !replies.empty();
            },
            std::chrono::seconds(60))) {
      state.SkipWithError("no file.done");
      return;
    }
    if (peer.OfType("file.done").empty()) {
      state.SkipWithError("download failed");
      return;
    }
    (*svc)->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_BareSha256(benchmark::State& state) {
  std::vector<uint8_t> buf(16384, 0x5A);
  for (auto _ : state) {
    crypto::Sha256Hasher h;
    for (size_t off = 0; off < kSize; off += buf.size()) h.Update(buf);
    benchmark::DoNotOptimize(h.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_BareSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
