// The host's media path, measured end to end: a drawing client paints stamped frames on a
// private 1920×1080 display, the host captures, converts (with redaction), encodes and sends
// them over loopback WebRTC, and an in-process viewer decodes them and reads the stamps back.
//
// For a static desktop, a typing-like update (a small region at 10 Hz) and a full-screen
// animation at 30 fps it prints: draw-to-decoded latency p50/p90/p99, pictures decoded per
// second, the host's CPU time per encoded frame by stage and in all (as a share of one core),
// and the process's resident memory.
//
// Stages are accounted on the threads that do the work, with their CPU clocks:
//   capture  the capturer's worker (damage, shared-memory copy, cursor);
//   convert  the pipeline's loop outside encoding and sending (waiting for and taking the
//            frame, redaction, BGRA to I420), with one conversion worker so it runs there;
//   encode   the encoder on one thread, inside the loop's encode call;
//   send     the loop's hand-over to the peer plus the host connection's media source thread
//            (payloading, RTP session, SRTP, socket); the viewer sends no media.
// The single-thread set-up is what makes the stages separable; --threads runs the program's
// default thread counts instead (for latency: the stage and host columns then miss the
// conversion and encoder workers).
//
// Usage: bench_mediapath [--seconds=N] [--threads] [--verbose]
#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/mediapath/mediapath.h"
#include "platform/x11/barcodeclient.h"
#include "platform/x11/testwindow.h"

// GLib allocates once, from its library constructor, memory it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

namespace mp = kestrova::mediapath;
namespace x11 = kestrova::x11;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStampX = 96, kStampY = 80;

int64_t ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct ThreadTime {
  std::string name;
  int64_t ns = 0;
};

// CPU time of every thread of the process, by thread id.
std::map<int, ThreadTime> Threads() {
  std::map<int, ThreadTime> out;
  const long tick = sysconf(_SC_CLK_TCK);
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int tid = std::atoi(e->d_name);
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ThreadTime t;
    t.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string f;
    std::vector<std::string> fields;
    while (rest >> f) fields.push_back(f);
    if (fields.size() < 13) continue;
    // After the name: state(0) ... utime(11) stime(12), in clock ticks.
    t.ns = (std::stoll(fields[11]) + std::stoll(fields[12])) * (1'000'000'000 / tick);
    out[tid] = t;
  }
  closedir(d);
  return out;
}

int64_t RSSKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// The loop's and the capturer's CPU, taken in the hooks.
class Accounts final : public mp::Probe {
 public:
  void Captured() override {
    std::lock_guard l(mu_);
    captureTid_ = gettid();
  }
  void EncodeBegin() override { mark(convert_); }
  void EncodeEnd() override { mark(encode_); }
  void SendBegin() override { mark(convert_); }
  void SendEnd() override { mark(send_); }

  struct Totals {
    int64_t convert = 0, encode = 0, send = 0;
    int loopTid = 0, captureTid = 0;
  };
  Totals totals() {
    std::lock_guard l(mu_);
    return {convert_, encode_, send_, loopTid_, captureTid_};
  }

 private:
  // Adds the loop thread's CPU since the last mark to stage.
  void mark(int64_t& stage) {
    const int64_t now = ThreadCPU();
    std::lock_guard l(mu_);
    loopTid_ = gettid();
    if (last_ != 0) stage += now - last_;
    last_ = now;
  }
  std::mutex mu_;
  int64_t last_ = 0;
  int64_t convert_ = 0, encode_ = 0, send_ = 0;
  int loopTid_ = 0, captureTid_ = 0;
};

struct Seen {
  std::mutex mu;
  std::vector<kestrova::base::Duration> latency;
  uint32_t lastFrame = 0;
  int64_t pictures = 0;
  int64_t leaked = 0;
};

enum class Scene { kStatic, kTyping, kAnimation };

struct Result {
  const char* name;
  double p50 = 0, p90 = 0, p99 = 0;  // ms
  size_t samples = 0;
  double fps = 0;                     // pictures decoded per second
  double encoded = 0;                 // frames encoded per second
  double perFrame[4] = {0, 0, 0, 0};  // ms of CPU per encoded frame: capture convert encode send
  double hostCore = 0;                // host CPU, percent of one core
  double processCore = 0;
  int64_t rss = 0;  // KiB
  int64_t leaked = 0;
};

bool verbose = false;

double Ms(kestrova::base::Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

Result Run(Scene scene, int seconds, bool defaultThreads) {
  Result r;
  r.name = scene == Scene::kStatic   ? "static desktop"
           : scene == Scene::kTyping ? "typing 10 Hz"
                                     : "full screen 30 fps";
  auto client = x11::BarcodeClient::Open(0, 0, 1920, 1080, 0x3A6EA5);
  if (!client) {
    std::fprintf(stderr, "drawing client: %s\n", client.error().Text().c_str());
    std::exit(1);
  }
  // A desktop: a few windows, one of them protected.
  (*client)->Fill(200, 200, 900, 600, 0xF0F0F0);
  (*client)->Fill(200, 200, 900, 28, 0x2B2B2B);
  (*client)->Fill(1200, 150, 600, 800, 0xFFFFFF);
  for (int y = 240; y < 780; y += 22) (*client)->Fill(230, y, 300 + (y * 37) % 500, 12, 0x404040);
  (*client)->DrawStamp(kStampX, kStampY, {0, 0});
  if (auto err = (*client)->Flush()) std::exit(1);
  const kestrova::capture::Rect protectedRect{1300, 300, 1700, 700};
  auto secret = x11::TestWindow::Open(protectedRect.min_x, protectedRect.min_y,
                                      protectedRect.Width(), protectedRect.Height());
  if (!secret) std::exit(1);
  (*secret)->Fill(0, 0, protectedRect.Width(), protectedRect.Height(), 0xFF00FF);

  Seen seen;
  Accounts acc;
  mp::Options opts;
  opts.Protected = {protectedRect};
  if (!defaultThreads) {
    opts.EncoderThreads = 1;
    opts.CSCWorkers = 1;
  }
  opts.Probe = &acc;
  opts.OnPicture = [&](const kestrova::webrtc::DecodedPicture& pic, kestrova::base::Duration at) {
    const int64_t leak = mp::CountMagenta(pic, {0, 0, pic.W, pic.H});
    std::lock_guard l(seen.mu);
    ++seen.pictures;
    seen.leaked += leak;
    if (auto s = mp::ReadStamp(pic, kStampX, kStampY); s && s->frame != seen.lastFrame) {
      seen.lastFrame = s->frame;
      if (s->frame != 0) seen.latency.push_back(at - mp::StampTime(*s, at));
    }
  };
  auto path = mp::Path::Start(opts);
  if (!path) {
    std::fprintf(stderr, "media path: %s\n", path.error().Text().c_str());
    std::exit(1);
  }
  // Let the first picture through and the connection settle before measuring.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard l(seen.mu);
      if (seen.pictures > 0) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1500ms);
  {
    std::lock_guard l(seen.mu);
    seen.latency.clear();
    seen.pictures = 0;
  }
  const auto t0 = Threads();
  const auto a0 = acc.totals();
  const auto m0 = (*path)->Metrics();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  const auto period = scene == Scene::kTyping ? 100ms : 33'333us;
  uint32_t n = 0;
  if (scene == Scene::kStatic) {
    std::this_thread::sleep_until(end);
  } else {
    for (auto next = start; next < end;
         next += std::chrono::duration_cast<Clock::duration>(period)) {
      std::this_thread::sleep_until(next);
      ++n;
      if (scene == Scene::kTyping) {
        // A word's worth of glyphs appears at the caret.
        const int col = static_cast<int>(n % 40);
        (*client)->Fill(230 + col * 14, 760, 10, 14, (n / 40) % 2 ? 0xF0F0F0 : 0x202020);
      } else {
        // Moving bars over the whole screen, as a video or a scrolled page.
        for (int b = 0; b < 16; ++b) {
          const uint32_t c =
              ((n * 7 + b * 40) % 256) << 16 | ((n * 3 + b * 90) % 256) << 8 | ((b * 16 + n) % 256);
          (*client)->Fill((b * 120 + static_cast<int>(n) * 8) % 1920, 0, 120, 1080, c & 0x7F7F7F);
        }
      }
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              kestrova::base::SystemClock().Monotonic())
                              .count();
      (*client)->DrawStamp(kStampX, kStampY, {n, static_cast<uint64_t>(micros)});
      if (auto err = (*client)->Flush()) std::exit(1);
    }
  }
  std::this_thread::sleep_until(end);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto t1 = Threads();
  const auto a1 = acc.totals();
  const auto m1 = (*path)->Metrics();
  r.rss = RSSKiB();
  std::this_thread::sleep_for(300ms);  // the last frames' latency
  if (auto err = (*path)->Stop()) std::fprintf(stderr, "stop: %s\n", err.Text().c_str());

  // The capturer's worker, whole (its idle polling too), and the host's media source thread:
  // the viewer sends no media, and no data channel carries anything here, so the source
  // threads that worked are the host's video path (payloader, RTP session, SRTP, socket).
  int64_t captureNs = 0, sendNs = 0, processNs = 0;
  std::map<std::string, int64_t> byName;
  for (const auto& [tid, t] : t1) {
    auto it = t0.find(tid);
    const int64_t d = t.ns - (it == t0.end() ? 0 : it->second.ns);
    processNs += d;
    byName[t.name] += d;
    if (tid == a1.captureTid) captureNs += d;
    if (t.name.rfind("appsrc", 0) == 0 && t.name.ends_with(":src")) sendNs += d;
  }
  if (verbose) {
    for (const auto& [name, ns] : byName) {
      if (ns > 0) std::printf("    %-18s %8.1f ms\n", name.c_str(), ns / 1e6);
    }
  }
  const double frames = static_cast<double>(m1.FramesEncoded - m0.FramesEncoded);
  const double stage[4] = {
      static_cast<double>(captureNs), static_cast<double>(a1.convert - a0.convert),
      static_cast<double>(a1.encode - a0.encode), static_cast<double>(a1.send - a0.send + sendNs)};
  double hostNs = 0;
  for (int i = 0; i < 4; ++i) {
    hostNs += stage[i];
    r.perFrame[i] = frames > 0 ? stage[i] / frames / 1e6 : 0;
  }
  r.hostCore = hostNs / (wall * 1e9) * 100;
  r.processCore = static_cast<double>(processNs) / (wall * 1e9) * 100;
  r.encoded = frames / wall;
  std::lock_guard l(seen.mu);
  r.samples = seen.latency.size();
  r.p50 = Ms(mp::Percentile(seen.latency, 50));
  r.p90 = Ms(mp::Percentile(seen.latency, 90));
  r.p99 = Ms(mp::Percentile(seen.latency, 99));
  r.fps = static_cast<double>(seen.pictures) / wall;
  r.leaked = seen.leaked;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  bool defaultThreads = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      seconds = std::max(1, std::atoi(argv[i] + 10));
    else if (std::strcmp(argv[i], "--threads") == 0)
      defaultThreads = true;
    else if (std::strcmp(argv[i], "--verbose") == 0)
      verbose = true;
    else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [--threads] [--verbose]\n", argv[0]);
      return 2;
    }
  }
  setenv("KESTROVA_SOURCE_DIR", KESTROVA_SOURCE_DIR, 0);
  auto server = x11::PrivateXServer::Start();
  if (!server) {
    std::fprintf(stderr, "display server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("1920x1080, %d s per scene, %s threads\n", seconds,
              defaultThreads ? "default" : "one encoder and one conversion");
  std::printf("%-20s %7s %7s %7s %6s %7s %7s | %8s %8s %8s %8s | %7s %7s %8s %6s\n", "scene",
              "p50 ms", "p90 ms", "p99 ms", "n", "dec/s", "enc/s", "capture", "convert", "encode",
              "send", "host %", "proc %", "RSS MiB", "leak");
  for (Scene s : {Scene::kStatic, Scene::kTyping, Scene::kAnimation}) {
    const Result r = Run(s, seconds, defaultThreads);
    std::printf(
        "%-20s %7.1f %7.1f %7.1f %6zu %7.1f %7.1f | %8.2f %8.2f %8.2f %8.2f | %7.1f %7.1f %8.1f "
        "%6lld\n",
        r.name, r.p50, r.p90, r.p99, r.samples, r.fps, r.encoded, r.perFrame[0], r.perFrame[1],
        r.perFrame[2], r.perFrame[3], r.hostCore, r.processCore, r.rss / 1024.0,
        static_cast<long long>(r.leaked));
    std::fflush(stdout);
  }
  std::printf("(per-stage columns: ms of host CPU per encoded frame)\n");
  return 0;
}
