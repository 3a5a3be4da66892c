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
// The host follows the connection's estimate through the session's quality controller, as a
// session does: the pacer starts the connection low and the estimate climbs while the receiver
// shows no queueing, so each scene is drawn for --ramp seconds before it is measured and the
// first three seconds are printed apart from the steady state.
//
// For the slowest 1 % of the measured frames it prints when each stage ended, relative to the
// draw: captured (handed out by the capturer's worker), converted (the loop starts the encode;
// waiting for the frame, redaction and BGRA to I420 lie before), encoded, sent (handed to the
// peer), decoded (the viewer; network, receive buffer and decoding lie between).
//
// --anchor runs the same scenes, in the same run, through a bare pipeline a user could build
// by hand from the distribution's GStreamer plugins (mediapath_anchor.h).
//
// The viewer decodes in this process unless --viewer-process puts it in a process of its own;
// then the RSS column is the host's (with the drawing client), the viewer's printed beside it.
// --scene picks one scene; --rss-every=N samples the RSS every N s of the measured part (for a
// long run: --scene=full --seconds=600 --rss-every=10).
//
// Usage: bench_mediapath [--seconds=N] [--ramp=N] [--threads] [--anchor] [--viewer-process]
//                        [--scene=static|typing|full] [--rss-every=N] [--verbose]
#include <dirent.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/mediapath/host.h"
#include "agent/mediapath/mediapath.h"
#include "agent/mediapath/viewer.h"
#include "base/context.h"
#include "mediapath_anchor.h"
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
// The protected window, on the 1920×1080 screen.
const kestrova::capture::Rect kProtected{1300, 300, 1700, 700};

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

// Where this process's resident memory is: anonymous (heap arenas, stacks, pools) or mapped from
// files (code and data of the libraries), and what the allocator holds of it.
struct MemoryParts {
  int64_t anonKiB = 0, fileKiB = 0;
  int64_t samplesKiB = 0;  // the benchmark's own latency records, part of anonKiB
  int64_t mallocUsedKiB = 0, mallocFreeKiB = 0, mallocMappedKiB = 0;
  int threads = 0;
};

MemoryParts Memory() {
  MemoryParts m;
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) m.anonKiB = std::atoll(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) m.fileKiB = std::atoll(line.c_str() + 8);
    if (line.rfind("Threads:", 0) == 0) m.threads = std::atoi(line.c_str() + 8);
  }
  const struct mallinfo2 mi = mallinfo2();
  m.mallocUsedKiB = static_cast<int64_t>(mi.uordblks / 1024);
  m.mallocFreeKiB = static_cast<int64_t>(mi.fordblks / 1024);
  m.mallocMappedKiB = static_cast<int64_t>(mi.hblkhd / 1024);
  return m;
}

void PrintMemory(const char* who, const MemoryParts& m) {
  std::printf(
      "  %s memory: anonymous %.1f MiB (allocator: %.1f in use, %.1f free in its arenas (handed "
      "back or not), %.1f "
      "mapped apart; the benchmark's latency records %.1f), files %.1f MiB, %d threads\n",
      who, m.anonKiB / 1024.0, m.mallocUsedKiB / 1024.0, m.mallocFreeKiB / 1024.0,
      m.mallocMappedKiB / 1024.0, m.samplesKiB / 1024.0, m.fileKiB / 1024.0, m.threads);
}

// The loop's and the capturer's CPU, taken in the hooks.
int64_t MonoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             kestrova::base::SystemClock().Monotonic())
      .count();
}

// When each stage of one encoded frame ended (monotonic ns; 0: not seen).
struct Stages {
  int64_t captured = 0, converted = 0, encoded = 0, sent = 0;
};

constexpr int64_t kKeepFrameRecordsNs = 10'000'000'000;

class Accounts final : public mp::Probe {
 public:
  void Captured() override {
    const int64_t t = MonoNs();
    std::lock_guard l(mu_);
    captureTid_ = gettid();
    // A picture is decoded well within a few seconds of its capture: older records are never
    // looked up again, and a long run must not grow on them.
    while (!frames_.empty() && std::max(frames_.front().captured, frames_.front().converted) <
                                   t - kKeepFrameRecordsNs) {
      frames_.pop_front();
    }
    frames_.push_back({t, 0, 0, 0});
  }
  void EncodeBegin() override {
    const int64_t t = MonoNs();
    mark(convert_);
    std::lock_guard l(mu_);
    // A re-sent picture (heartbeat, refine, key frame) comes without a capture.
    if (frames_.empty() || frames_.back().converted != 0) frames_.push_back({});
    frames_.back().converted = t;
  }
  void EncodeEnd() override {
    const int64_t t = MonoNs();
    mark(encode_);
    std::lock_guard l(mu_);
    if (!frames_.empty()) frames_.back().encoded = t;
  }
  void SendBegin() override { mark(convert_); }
  void SendEnd() override {
    const int64_t t = MonoNs();
    mark(send_);
    std::lock_guard l(mu_);
    if (!frames_.empty()) frames_.back().sent = t;
  }

  // The first captured frame that was taken after drawnNs and sent by decodedNs.
  std::optional<Stages> frameOf(int64_t drawnNs, int64_t decodedNs) {
    std::lock_guard l(mu_);
    for (const Stages& f : frames_) {
      if (f.captured >= drawnNs && f.sent != 0 && f.sent <= decodedNs) return f;
      if (f.captured > decodedNs) break;
    }
    return std::nullopt;
  }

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
  std::deque<Stages> frames_;
  int loopTid_ = 0, captureTid_ = 0;
};

// One stamp's first decoded picture.
struct Sample {
  int64_t drawn = 0, decoded = 0;  // monotonic ns
  std::optional<Stages> stages;
};

// What one decoded picture showed: its stamp (when legible) and the protected window's pixels.
struct PictureRecord {
  uint32_t stamped = 0, frame = 0;
  int64_t drawn = 0, decoded = 0;  // monotonic ns
  int64_t leak = 0;
};

PictureRecord Read(const kestrova::webrtc::DecodedPicture& pic, kestrova::base::Duration at) {
  PictureRecord r;
  // Only the protected window's place counts: the moving bars of the full-screen scene are dark
  // magenta at times, and the encoder's ringing at their edges can push a few chroma samples
  // past the test's threshold anywhere else. A picture sent scaled down has the window scaled.
  const auto scaled = [&](int v, int of, int to) {
    return static_cast<int>(static_cast<int64_t>(v) * to / of);
  };
  r.leak = mp::CountMagenta(
      pic, {scaled(kProtected.min_x, 1920, pic.W), scaled(kProtected.min_y, 1080, pic.H),
            scaled(kProtected.max_x, 1920, pic.W), scaled(kProtected.max_y, 1080, pic.H)});
  // The quality controller may send the screen scaled down on a low estimate.
  const auto s = mp::ReadStampOnScreen(pic, kStampX, kStampY, 1920, 1080);
  r.decoded = std::chrono::duration_cast<std::chrono::nanoseconds>(at).count();
  if (!s) return r;
  r.stamped = 1;
  r.frame = s->frame;
  r.drawn = std::chrono::duration_cast<std::chrono::nanoseconds>(mp::StampTime(*s, at)).count();
  return r;
}

struct Seen {
  std::mutex mu;
  std::vector<Sample> samples;
  uint32_t lastFrame = 0;
  int64_t pictures = 0;
  int64_t leaked = 0;
  // Stage stamps are looked up for our path only.
  Accounts* acc = nullptr;

  void picture(const kestrova::webrtc::DecodedPicture& pic, kestrova::base::Duration at) {
    record(Read(pic, at));
  }

  void record(const PictureRecord& p) {
    std::lock_guard l(mu);
    ++pictures;
    leaked += p.leak;
    if (!p.stamped || p.frame == lastFrame) return;
    lastFrame = p.frame;
    if (p.frame == 0) return;
    Sample smp;
    smp.drawn = p.drawn;
    smp.decoded = p.decoded;
    if (acc) smp.stages = acc->frameOf(smp.drawn, smp.decoded);
    samples.push_back(smp);
  }

  // Waits (up to 10 s) for a first picture, lets the start settle for half a second, and
  // forgets what came so far: the measure starts from here.
  void settle() {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard l(mu);
        if (pictures > 0) break;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
    std::lock_guard l(mu);
    samples.clear();
    pictures = 0;
  }
};

enum class Scene { kStatic, kTyping, kAnimation };

double Ms(kestrova::base::Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Latency percentiles of the samples drawn in [from, to) (ns since the scene began).
struct Latency {
  double p50 = 0, p90 = 0, p99 = 0;  // ms
  size_t n = 0;
};

Latency Percentiles(const std::vector<Sample>& v, int64_t begin, int64_t from, int64_t to) {
  std::vector<kestrova::base::Duration> d;
  for (const Sample& s : v) {
    if (s.drawn >= begin + from && s.drawn < begin + to)
      d.push_back(std::chrono::nanoseconds(s.decoded - s.drawn));
  }
  return {Ms(mp::Percentile(d, 50)), Ms(mp::Percentile(d, 90)), Ms(mp::Percentile(d, 99)),
          d.size()};
}

struct Result {
  std::string name;
  Latency first, steady;
  double fps = 0;                     // pictures decoded per second
  double encoded = 0;                 // frames encoded per second
  double perFrame[4] = {0, 0, 0, 0};  // ms of CPU per encoded frame: capture convert encode send
  double hostCore = 0;                // host CPU, percent of one core
  double processCore = 0;
  int64_t rss = 0;                 // KiB, this process (with the viewer unless it has its own)
  int64_t viewerRss = 0;           // KiB, the viewer's process (--viewer-process)
  std::vector<int64_t> rssSeries;  // KiB, this process every --rss-every seconds
  MemoryParts memory;              // this process's, with rss
  int64_t leaked = 0;
  int64_t estimateStart = 0, estimateEnd = 0;  // bits per second
  double load = 0;                             // one-minute load average at the end
  std::vector<Sample> tail;                    // the slowest 1 % of the steady state
  Sample median;                               // the median frame of the steady state
};

bool verbose = false;
int rssEvery = 0;

double LoadAverage() {
  double l = 0;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

// Paints the scene's desktop: a few windows, one of them protected (returned).
std::unique_ptr<x11::TestWindow> Desktop(x11::BarcodeClient& client,
                                         const kestrova::capture::Rect& protectedRect) {
  client.Fill(200, 200, 900, 600, 0xF0F0F0);
  client.Fill(200, 200, 900, 28, 0x2B2B2B);
  client.Fill(1200, 150, 600, 800, 0xFFFFFF);
  for (int y = 240; y < 780; y += 22) client.Fill(230, y, 300 + (y * 37) % 500, 12, 0x404040);
  client.DrawStamp(kStampX, kStampY, {0, 0});
  if (auto err = client.Flush()) std::exit(1);
  auto secret = x11::TestWindow::Open(protectedRect.min_x, protectedRect.min_y,
                                      protectedRect.Width(), protectedRect.Height());
  if (!secret) std::exit(1);
  (*secret)->Fill(0, 0, protectedRect.Width(), protectedRect.Height(), 0xFF00FF);
  return std::move(*secret);
}

// Draws the scene until end, from stamp number n on; returns the last stamp number.
uint32_t Draw(Scene scene, x11::BarcodeClient& client, Clock::time_point start,
              Clock::time_point end, uint32_t n) {
  if (scene == Scene::kStatic) {
    std::this_thread::sleep_until(end);
    return n;
  }
  const auto period = scene == Scene::kTyping ? 100ms : 33'333us;
  for (auto next = start; next < end; next += std::chrono::duration_cast<Clock::duration>(period)) {
    std::this_thread::sleep_until(next);
    ++n;
    if (scene == Scene::kTyping) {
      // A word's worth of glyphs appears at the caret.
      const int col = static_cast<int>(n % 40);
      client.Fill(230 + col * 14, 760, 10, 14, (n / 40) % 2 ? 0xF0F0F0 : 0x202020);
    } else {
      // Moving bars over the whole screen, as a video or a scrolled page.
      for (int b = 0; b < 16; ++b) {
        const uint32_t c =
            ((n * 7 + b * 40) % 256) << 16 | ((n * 3 + b * 90) % 256) << 8 | ((b * 16 + n) % 256);
        client.Fill((b * 120 + static_cast<int>(n) * 8) % 1920, 0, 120, 1080, c & 0x7F7F7F);
      }
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            kestrova::base::SystemClock().Monotonic())
                            .count();
    client.DrawStamp(kStampX, kStampY, {n, static_cast<uint64_t>(micros)});
    if (auto err = client.Flush()) std::exit(1);
  }
  std::this_thread::sleep_until(end);
  return n;
}

const char* SceneName(Scene scene) {
  return scene == Scene::kStatic   ? "static desktop"
         : scene == Scene::kTyping ? "typing 10 Hz"
                                   : "full screen 30 fps";
}

// ---- The viewer in a process of its own (--viewer-process)
//
// The benchmark's resident memory is then the host's alone (with the drawing client and the
// bookkeeping here); the viewer's is measured in its own process at the same moment. The two
// talk over a socket pair in framed messages: a type byte, a 32-bit length, the payload.

enum Msg : char {
  kMsgOffer = 'O',      // host → viewer: the offer; viewer → host: kMsgAnswer
  kMsgAnswer = 'A',     //
  kMsgCandidate = 'C',  // either way
  kMsgPicture = 'P',    // viewer → host: a PictureRecord
  kMsgMemory = 'Q',     // host → viewer: the viewer answers with its VmRSS in KiB
  kMsgStop = 'S',       // host → viewer: stop; the viewer answers kMsgStop and ends
  kMsgFailed = 'F',     // viewer → host: why the viewer gave up
};

class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  ~Wire() { ::close(fd_); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool send(Msg type, std::string_view payload) {
    std::lock_guard l(mu_);
    char head[5];
    head[0] = type;
    const auto n = static_cast<uint32_t>(payload.size());
    std::memcpy(head + 1, &n, 4);
    return writeAll(head, 5) && writeAll(payload.data(), payload.size());
  }
  // The next message; false at the end of the stream or on an error.
  bool receive(char& type, std::string& payload) {
    char head[5];
    if (!readAll(head, 5)) return false;
    type = head[0];
    uint32_t n = 0;
    std::memcpy(&n, head + 1, 4);
    payload.resize(n);
    return readAll(payload.data(), n);
  }

 private:
  bool writeAll(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool readAll(char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::read(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
  std::mutex mu_;
};

std::string EncodeCandidate(const kestrova::webrtc::Candidate& c) {
  return c.candidate + "\n" + c.sdpMid + "\n" + std::to_string(c.sdpMLineIndex) + "\n" +
         c.usernameFragment;
}

kestrova::webrtc::Candidate DecodeCandidate(const std::string& text) {
  kestrova::webrtc::Candidate c;
  std::istringstream in(text);
  std::string index;
  std::getline(in, c.candidate);
  std::getline(in, c.sdpMid);
  std::getline(in, index);
  std::getline(in, c.usernameFragment);
  c.sdpMLineIndex = std::atoll(index.c_str());
  return c;
}

// The viewer process's whole life: one connection, answered on fd.
int ViewerChild(int fd) {
  Wire wire(fd);
  const auto bg = kestrova::base::Context::Background();
  mp::ViewerOptions vo;
  vo.OnCandidate = [&wire](const kestrova::webrtc::Candidate& c) {
    wire.send(kMsgCandidate, EncodeCandidate(c));
  };
  vo.OnPicture = [&wire](const kestrova::webrtc::DecodedPicture& pic, kestrova::base::Duration at) {
    const PictureRecord r = Read(pic, at);
    wire.send(kMsgPicture, std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
  };
  auto viewer = mp::ViewerEnd::New(std::move(vo));
  if (!viewer) {
    wire.send(kMsgFailed, "viewer: " + viewer.error().Text());
    return 1;
  }
  char type = 0;
  std::string msg;
  while (wire.receive(type, msg)) {
    if (type == kMsgOffer) {
      auto answer = (*viewer)->Answer(bg, msg);
      if (!answer) {
        wire.send(kMsgFailed, "answer: " + answer.error().Text());
        return 1;
      }
      wire.send(kMsgAnswer, *answer);
      (*viewer)->ReleaseCandidates();
    } else if (type == kMsgCandidate) {
      kestrova::base::IgnoreError((*viewer)->AddCandidate(DecodeCandidate(msg)),
                                  "the other candidates may connect");
    } else if (type == kMsgMemory) {
      wire.send(kMsgMemory, std::to_string(RSSKiB()));
    } else if (type == kMsgStop) {
      if (auto err = (*viewer)->Stop())
        std::fprintf(stderr, "viewer stop: %s\n", err.Text().c_str());
      wire.send(kMsgStop, "");
      return 0;
    }
  }
  return 1;
}

// The host's side of a viewer process: spawns it and carries its messages.
class RemoteViewer {
 public:
  RemoteViewer(Seen& seen, mp::HostEnd& host) : seen_(seen), host_(host) {}
  ~RemoteViewer() {
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  RemoteViewer(const RemoteViewer&) = delete;
  RemoteViewer& operator=(const RemoteViewer&) = delete;

  void spawn() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    constexpr int kChildFd = 100;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 onto another number clears close-on-exec for the child's copy only.
    posix_spawn_file_actions_adddup2(&fa, fds[1], kChildFd);
    std::string arg = "--viewer-child=" + std::to_string(kChildFd);
    char name[] = "bench_mediapath-viewer";
    char* argv[] = {name, arg.data(), nullptr};
    const int rc = posix_spawn(&pid_, "/proc/self/exe", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) die("posix_spawn");
    wire_ = std::make_unique<Wire>(fds[0]);
    reader_ = std::thread([this] { read(); });
  }

  std::string answer(const std::string& offer) {
    wire_->send(kMsgOffer, offer);
    return waitFor(kMsgAnswer);
  }
  void candidate(const kestrova::webrtc::Candidate& c) {
    wire_->send(kMsgCandidate, EncodeCandidate(c));
  }
  int64_t rssKiB() {
    wire_->send(kMsgMemory, "");
    return std::atoll(waitFor(kMsgMemory).c_str());
  }
  void stop() {
    wire_->send(kMsgStop, "");
    waitFor(kMsgStop);
  }

 private:
  [[noreturn]] static void die(const char* what) {
    std::fprintf(stderr, "viewer process: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }
  void read() {
    char type = 0;
    std::string msg;
    while (wire_->receive(type, msg)) {
      if (type == kMsgPicture && msg.size() == sizeof(PictureRecord)) {
        PictureRecord r;
        std::memcpy(&r, msg.data(), sizeof r);
        seen_.record(r);
      } else if (type == kMsgCandidate) {
        kestrova::base::IgnoreError(host_.AddCandidate(DecodeCandidate(msg)),
                                    "the other candidates may connect");
      } else if (type == kMsgFailed) {
        std::fprintf(stderr, "viewer process: %s\n", msg.c_str());
        std::exit(1);
      } else {
        std::lock_guard l(mu_);
        replies_[type] = msg;
        cv_.notify_all();
        if (type == kMsgStop) return;
      }
    }
    std::fprintf(stderr, "viewer process: ended early\n");
    std::exit(1);
  }
  std::string waitFor(char type) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, 30s, [&] { return replies_.count(type) > 0; })) {
      std::fprintf(stderr, "viewer process: no reply '%c' within 30 s\n", type);
      std::exit(1);
    }
    std::string r = std::move(replies_[type]);
    replies_.erase(type);
    return r;
  }

  Seen& seen_;
  mp::HostEnd& host_;
  pid_t pid_ = -1;
  std::unique_ptr<Wire> wire_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<char, std::string> replies_;
};

// Host and viewer ends joined over loopback, the host following the connection's estimate; the
// viewer in this process or (remote) in one of its own.
struct Ends {
  std::unique_ptr<mp::HostEnd> host;
  std::unique_ptr<mp::ViewerEnd> viewer;
  std::unique_ptr<RemoteViewer> remote;

  kestrova::base::Error stopViewer() {
    if (remote) {
      remote->stop();
      return {};
    }
    return viewer->Stop();
  }
};

std::unique_ptr<Ends> Connect(mp::HostOptions ho, mp::ViewerOptions vo, Seen* remoteSeen) {
  const auto bg = kestrova::base::Context::Background();
  auto ends = std::make_unique<Ends>();
  Ends* e = ends.get();
  vo.OnCandidate = [e](const kestrova::webrtc::Candidate& c) {
    kestrova::base::IgnoreError(e->host->AddCandidate(c), "the other candidates may connect");
  };
  ho.OnCandidate = [e](const kestrova::webrtc::Candidate& c) {
    if (e->remote) {
      e->remote->candidate(c);
      return;
    }
    kestrova::base::IgnoreError(e->viewer->AddCandidate(c), "the other candidates may connect");
  };
  auto fail = [](const char* what, const kestrova::base::Error& err) {
    std::fprintf(stderr, "media path: %s: %s\n", what, err.Text().c_str());
    std::exit(1);
  };
  auto host = mp::HostEnd::New(std::move(ho));
  if (!host) fail("host", host.error());
  e->host = std::move(*host);
  auto offer = e->host->Offer(bg);
  if (!offer) fail("offer", offer.error());
  std::string answer;
  if (remoteSeen) {
    e->remote = std::make_unique<RemoteViewer>(*remoteSeen, *e->host);
    e->remote->spawn();
    answer = e->remote->answer(*offer);
  } else {
    auto viewer = mp::ViewerEnd::New(std::move(vo));
    if (!viewer) fail("viewer", viewer.error());
    e->viewer = std::move(*viewer);
    auto a = e->viewer->Answer(bg, *offer);
    if (!a) fail("answer", a.error());
    answer = std::move(*a);
  }
  if (auto err = e->host->SetAnswer(answer)) fail("answer", err);
  e->host->ReleaseCandidates();
  if (e->viewer) e->viewer->ReleaseCandidates();
  if (auto err = e->host->Connect(bg)) fail("connect", err);
  return ends;
}

// CPU of every thread of the process between two snapshots, with the capturer's worker and the
// host's media source threads picked out.
struct CPU {
  int64_t process = 0, capture = 0, send = 0;
};

CPU Between(const std::map<int, ThreadTime>& t0, const std::map<int, ThreadTime>& t1,
            int captureTid) {
  CPU c;
  std::map<std::string, int64_t> byName;
  for (const auto& [tid, t] : t1) {
    auto it = t0.find(tid);
    const int64_t d = t.ns - (it == t0.end() ? 0 : it->second.ns);
    c.process += d;
    byName[t.name] += d;
    if (tid == captureTid) c.capture += d;
    if (t.name.rfind("appsrc", 0) == 0 && t.name.ends_with(":src")) c.send += d;
  }
  if (verbose) {
    for (const auto& [name, ns] : byName) {
      if (ns > 0) std::printf("    %-18s %8.1f ms\n", name.c_str(), ns / 1e6);
    }
  }
  return c;
}

struct Settings {
  int seconds = 10, ramp = 15;
  bool defaultThreads = false, anchor = false, viewerProcess = false;
  int rssEvery = 0;  // seconds; 0: no series
};

// Samples this process's resident memory every period until stopped.
class RSSSampler {
 public:
  RSSSampler(int periodSeconds, std::vector<int64_t>& out) : out_(out) {
    if (periodSeconds <= 0) return;
    th_ = std::thread([this, periodSeconds] {
      std::unique_lock l(mu_);
      for (;;) {
        out_.push_back(RSSKiB());
        if (cv_.wait_for(l, std::chrono::seconds(periodSeconds), [&] { return stop_; })) return;
      }
    });
  }
  ~RSSSampler() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  std::vector<int64_t>& out_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

Result Run(Scene scene, const Settings& set) {
  const int seconds = set.seconds;
  int ramp = set.ramp;
  Result r;
  r.name = SceneName(scene);
  auto client = x11::BarcodeClient::Open(0, 0, 1920, 1080, 0x3A6EA5);
  if (!client) {
    std::fprintf(stderr, "drawing client: %s\n", client.error().Text().c_str());
    std::exit(1);
  }
  const kestrova::capture::Rect protectedRect = kProtected;
  auto secret = Desktop(**client, protectedRect);

  Seen seen;
  Accounts acc;
  seen.acc = &acc;
  mp::HostOptions ho;
  ho.Protected = {protectedRect};
  ho.FollowEstimate = true;
  if (!set.defaultThreads) {
    ho.EncoderThreads = 1;
    ho.CSCWorkers = 1;
  }
  ho.Probe = &acc;
  mp::ViewerOptions vo;
  vo.OnPicture = [&](const kestrova::webrtc::DecodedPicture& pic, kestrova::base::Duration at) {
    seen.picture(pic, at);
  };
  auto ends = Connect(std::move(ho), std::move(vo), set.viewerProcess ? &seen : nullptr);
  // Let the first picture through before drawing.
  seen.settle();
  auto estimate = [&] {
    auto est = ends->host->Estimator();
    return est ? est->TargetBitrate() : int64_t{0};
  };
  r.estimateStart = estimate();
  const auto begin = Clock::now();
  const int64_t beginNs = MonoNs();
  if (scene == Scene::kStatic) ramp = 0;
  const uint32_t n = Draw(scene, **client, begin, begin + std::chrono::seconds(ramp), 0);
  const auto t0 = Threads();
  const auto a0 = acc.totals();
  const auto m0 = ends->host->Metrics();
  int64_t p0 = 0;
  {
    std::lock_guard l(seen.mu);
    p0 = seen.pictures;
  }
  const auto start = Clock::now();
  {
    RSSSampler sampler(set.rssEvery, r.rssSeries);
    Draw(scene, **client, start, start + std::chrono::seconds(seconds), n);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto t1 = Threads();
  const auto a1 = acc.totals();
  const auto m1 = ends->host->Metrics();
  r.rss = RSSKiB();
  r.memory = Memory();
  {
    std::lock_guard l(seen.mu);
    r.memory.samplesKiB = static_cast<int64_t>(seen.samples.capacity() * sizeof(Sample) / 1024);
  }
  if (ends->remote) r.viewerRss = ends->remote->rssKiB();
  r.estimateEnd = estimate();
  r.load = LoadAverage();
  std::this_thread::sleep_for(300ms);  // the last frames' latency
  if (auto err = ends->host->Stop()) std::fprintf(stderr, "stop: %s\n", err.Text().c_str());
  if (auto err = ends->stopViewer()) std::fprintf(stderr, "stop: %s\n", err.Text().c_str());

  // The capturer's worker, whole (its idle waiting too), and the host's media source thread:
  // the viewer sends no media, and no data channel carries anything here, so the source
  // threads that worked are the host's video path (payloading, RTP session, SRTP, socket).
  const CPU cpu = Between(t0, t1, a1.captureTid);
  const double frames = static_cast<double>(m1.FramesEncoded - m0.FramesEncoded);
  const double stage[4] = {static_cast<double>(cpu.capture),
                           static_cast<double>(a1.convert - a0.convert),
                           static_cast<double>(a1.encode - a0.encode),
                           static_cast<double>(a1.send - a0.send + cpu.send)};
  double hostNs = 0;
  for (int i = 0; i < 4; ++i) {
    hostNs += stage[i];
    r.perFrame[i] = frames > 0 ? stage[i] / frames / 1e6 : 0;
  }
  r.hostCore = hostNs / (wall * 1e9) * 100;
  r.processCore = static_cast<double>(cpu.process) / (wall * 1e9) * 100;
  r.encoded = frames / wall;
  std::lock_guard l(seen.mu);
  const int64_t measuredFrom = std::chrono::nanoseconds(start - begin).count();
  r.first = Percentiles(seen.samples, beginNs, 0, 3'000'000'000);
  r.steady = Percentiles(seen.samples, beginNs, measuredFrom, INT64_MAX / 2);
  r.fps = static_cast<double>(seen.pictures - p0) / wall;
  r.leaked = seen.leaked;
  std::vector<Sample> steady;
  for (const Sample& s : seen.samples) {
    if (s.drawn >= beginNs + measuredFrom) steady.push_back(s);
  }
  std::sort(steady.begin(), steady.end(), [](const Sample& a, const Sample& b) {
    return a.decoded - a.drawn < b.decoded - b.drawn;
  });
  if (!steady.empty()) {
    const size_t k = std::max<size_t>(1, steady.size() / 100);
    r.tail.assign(steady.end() - static_cast<std::ptrdiff_t>(k), steady.end());
    r.median = steady[steady.size() / 2];
  }
  return r;
}

// The same scene through the anchor pipeline.
Result RunAnchor(Scene scene, int seconds) {
  Result r;
  r.name = std::string(SceneName(scene)) + " (anchor)";
  auto client = x11::BarcodeClient::Open(0, 0, 1920, 1080, 0x3A6EA5);
  if (!client) std::exit(1);
  const kestrova::capture::Rect protectedRect = kProtected;
  auto secret = Desktop(**client, protectedRect);
  Seen seen;
  bench::AnchorOptions ao;
  ao.OnPicture = [&](const kestrova::webrtc::DecodedPicture& pic, kestrova::base::Duration at) {
    seen.picture(pic, at);
  };
  auto anchor = bench::Anchor::Start(std::move(ao));
  if (!anchor) {
    std::fprintf(stderr, "anchor: %s\n", anchor.error().Text().c_str());
    std::exit(1);
  }
  seen.settle();
  const int64_t beginNs = MonoNs();
  const auto t0 = Threads();
  const auto start = Clock::now();
  Draw(scene, **client, start, start + std::chrono::seconds(seconds), 0);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const auto t1 = Threads();
  r.rss = RSSKiB();
  r.load = LoadAverage();
  std::this_thread::sleep_for(300ms);
  (*anchor)->Stop();
  const CPU cpu = Between(t0, t1, 0);
  r.processCore = static_cast<double>(cpu.process) / (wall * 1e9) * 100;
  std::lock_guard l(seen.mu);
  r.steady = Percentiles(seen.samples, beginNs, 0, INT64_MAX / 2);
  r.fps = static_cast<double>(seen.pictures) / wall;
  r.leaked = seen.leaked;
  return r;
}

void PrintRow(const Result& r) {
  std::printf(
      "%-29s %7.1f %7.1f %7.1f %5zu | %7.1f %7.1f %5zu | %6.1f %6.1f | %7.2f %7.2f %7.2f %7.2f | "
      "%6.1f %6.1f %7.1f %7.1f %5lld | %5.1f %5.1f | %5.1f\n",
      r.name.c_str(), r.steady.p50, r.steady.p90, r.steady.p99, r.steady.n, r.first.p50,
      r.first.p99, r.first.n, r.fps, r.encoded, r.perFrame[0], r.perFrame[1], r.perFrame[2],
      r.perFrame[3], r.hostCore, r.processCore, r.rss / 1024.0, r.viewerRss / 1024.0,
      static_cast<long long>(r.leaked), r.estimateStart / 1e6, r.estimateEnd / 1e6, r.load);
  if (verbose && r.memory.anonKiB > 0) PrintMemory(r.viewerRss > 0 ? "host" : "process", r.memory);
  if (!r.rssSeries.empty()) {
    const auto [lo, hi] = std::minmax_element(r.rssSeries.begin(), r.rssSeries.end());
    std::printf("  RSS MiB every %d s: first %.1f min %.1f max %.1f last %.1f:", rssEvery,
                r.rssSeries.front() / 1024.0, *lo / 1024.0, *hi / 1024.0,
                r.rssSeries.back() / 1024.0);
    for (int64_t kib : r.rssSeries) std::printf(" %.1f", kib / 1024.0);
    std::printf("\n");
  }
  std::fflush(stdout);
}

void PrintTail(const Result& r) {
  if (r.tail.empty()) return;
  auto row = [](const char* what, const Sample& s) {
    auto ms = [&](int64_t t) { return (t - s.drawn) / 1e6; };
    if (!s.stages) {
      std::printf("    %-6s  %39s %7.1f (no host record)\n", what, "", ms(s.decoded));
      return;
    }
    const Stages& f = *s.stages;
    std::printf("    %-6s  %7.1f %7.1f %7.1f %7.1f %7.1f\n", what, ms(f.captured), ms(f.converted),
                ms(f.encoded), ms(f.sent), ms(s.decoded));
  };
  std::printf("  %s: stage ends, ms after the draw (captured converted encoded sent decoded)\n",
              r.name.c_str());
  row("median", r.median);
  for (const Sample& s : r.tail) row("slow", s);
}

}  // namespace

int main(int argc, char** argv) {
  Settings set;
  std::vector<Scene> scenes = {Scene::kStatic, Scene::kTyping, Scene::kAnimation};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--viewer-child=", 15) == 0)
      return ViewerChild(std::atoi(argv[i] + 15));
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0)
      set.seconds = std::max(1, std::atoi(argv[i] + 10));
    else if (std::strncmp(argv[i], "--ramp=", 7) == 0)
      set.ramp = std::max(0, std::atoi(argv[i] + 7));
    else if (std::strcmp(argv[i], "--threads") == 0)
      set.defaultThreads = true;
    else if (std::strcmp(argv[i], "--anchor") == 0)
      set.anchor = true;
    else if (std::strcmp(argv[i], "--viewer-process") == 0)
      set.viewerProcess = true;
    else if (std::strncmp(argv[i], "--rss-every=", 12) == 0)
      set.rssEvery = rssEvery = std::max(1, std::atoi(argv[i] + 12));
    else if (std::strcmp(argv[i], "--scene=static") == 0)
      scenes = {Scene::kStatic};
    else if (std::strcmp(argv[i], "--scene=typing") == 0)
      scenes = {Scene::kTyping};
    else if (std::strcmp(argv[i], "--scene=full") == 0)
      scenes = {Scene::kAnimation};
    else if (std::strcmp(argv[i], "--verbose") == 0)
      verbose = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=N] [--ramp=N] [--threads] [--anchor] [--viewer-process]\n"
                   "       [--scene=static|typing|full] [--rss-every=N] [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }
  if (set.anchor) {
    if (std::string missing = bench::Anchor::Missing(); !missing.empty()) {
      std::fprintf(stderr,
                   "--anchor needs GStreamer elements this machine lacks: %s\n"
                   "install them with: apt-get install gstreamer1.0-plugins-ugly "
                   "gstreamer1.0-libav\n",
                   missing.c_str());
      return 1;
    }
  }
  setenv("KESTROVA_SOURCE_DIR", KESTROVA_SOURCE_DIR, 0);
  auto server = x11::PrivateXServer::Start();
  if (!server) {
    std::fprintf(stderr, "display server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("1920x1080, %d s per scene after %d s of ramp, %s threads, viewer %s\n", set.seconds,
              set.ramp, set.defaultThreads ? "default" : "one encoder and one conversion",
              set.viewerProcess ? "in a process of its own" : "in this process");
  std::printf(
      "%-29s %7s %7s %7s %5s | %7s %7s %5s | %6s %6s | %7s %7s %7s %7s | %6s %6s %7s %7s %5s "
      "| %11s | %5s\n",
      "scene", "p50 ms", "p90 ms", "p99 ms", "n", "3s p50", "3s p99", "n", "dec/s", "enc/s",
      "capture", "convert", "encode", "send", "host%", "proc%", "RSS MiB", "viewer", "leak",
      "Mbit/s est.", "load");
  std::vector<Result> results;
  for (Scene s : scenes) {
    results.push_back(Run(s, set));
    PrintRow(results.back());
    if (set.anchor) PrintRow(RunAnchor(s, set.seconds));
  }
  std::printf(
      "(steady state after the ramp; \"3s\": the first three seconds of the connection; "
      "per-stage columns: ms of host CPU per encoded frame; RSS: this process, with the viewer "
      "unless it has its own (then \"viewer\" is that process's); estimate at the start and "
      "end)\n");
  std::printf("slowest 1 %% of the steady state:\n");
  for (const Result& r : results) PrintTail(r);
  return 0;
}
