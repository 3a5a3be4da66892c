// The host's media path over a shaped link, end to end: a drawing client paints the full-screen
// animation (stamped frames at 30 fps, more than any of the links carries) on a private
// 1920×1080 display; the host captures, redacts, encodes and sends it, its encoder following
// the send-side estimate through the session's quality controller; a viewer in another network
// namespace decodes it and reads the stamps back. Host and viewer are processes of their own,
// joined by a link the run makes and removes itself (testing/shapedlink.h): three network
// namespaces, tbf for the rate, and a forwarder of the benchmark's own for delay and loss (the
// kernel's network emulator is not on every kernel).
//
// Scenes:
//   4mbit  4 Mbit/s, 40 ms round trip;
//   1mbit  1 Mbit/s, 100 ms round trip, 1 % of IP frames lost each way;
//   step   5 Mbit/s, then 1.5 Mbit/s, then 5 Mbit/s again, a third of the run each; 40 ms.
// The tbf queue holds 250 ms at the link's rate. The viewer's jitter buffer waits the round
// trip plus 30 ms (time for one resend).
//
// Per scene and estimator it prints draw-to-decoded latency p50/p95/p99, pictures decoded per
// second, the longest freeze (the largest gap between decoded pictures), the mean ratio of the
// estimate to the link's rate over the second half of each constant stretch, for the step the
// time from the step down until the p95 latency of the pictures of the last second stays
// under 200 ms, transport-wide feedback reports received, and the load average. It writes one
// plot per scene and estimator (<dir>/bench_network-<scene>-<estimator>.png): the link's rate,
// the estimate, the encoder's target and what it put out over the last second, over time.
//
// Usage (as root): bench_network [--estimator=gcc|loss] [--scene=4mbit|1mbit|step]
//                                [--seconds=N] [--plot=DIR]
// Without --estimator both run (gcc: delay and loss, loss: loss alone). --seconds is the length
// of the constant scenes and of each third of the step (default 30); --plot defaults to the
// current folder.
#include <cairo.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/x11/testwindow.h"
#include "testing/linksession.h"
#include "testing/shapedlink.h"

// GLib allocates once, from its library constructor, memory it never frees; fontconfig and
// cairo keep their caches until exit (the plots' text).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libfontconfig.so\nleak:libcairo.so\n";
}

namespace {

namespace kt = kestrova::testing;
using Congestion = kestrova::webrtc::Options::Congestion;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kSettle = kSecond;  // after the animation starts, before latency counts
constexpr int64_t kRecoveredP95 = 200'000'000;

volatile sig_atomic_t interrupted = 0;
void onSignal(int) { interrupted = 1; }

struct Segment {
  int64_t seconds;
  int64_t rateBps;
};

struct Scene {
  std::string name;
  int64_t rttMs;
  double loss;
  std::vector<Segment> segments;
};

struct RateChange {
  int64_t at;  // since the animation started, ns
  int64_t bps;
};

struct Figures {
  double p50 = 0, p95 = 0, p99 = 0;  // ms
  size_t samples = 0;
  double fps = 0;
  double freezeMs = 0;
  double ratio = 0;      // estimate / link over the steady parts
  double recoverS = -1;  // step only; -1: none, +inf: never
  int64_t reports = 0;
  std::string load;
};

double percentileMs(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
  const size_t i = rank < 1 ? 0 : std::min(v.size() - 1, static_cast<size_t>(rank) - 1);
  return static_cast<double>(v[i]) / 1e6;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

Figures figures(const Scene& scene, const kt::LinkRecord& rec, int64_t end) {
  Figures f;
  const int64_t t0 = rec.DrawStart;
  std::vector<int64_t> lat;
  int64_t prev = t0 + kSettle, pictures = 0, gap = 0;
  for (const auto& p : rec.Pictures) {
    if (p.At < t0 + kSettle || p.At > t0 + end) continue;
    ++pictures;
    gap = std::max(gap, p.At - prev);
    prev = p.At;
    if (p.Latency >= 0) lat.push_back(p.Latency);
  }
  gap = std::max(gap, t0 + end - prev);
  f.samples = lat.size();
  f.p50 = percentileMs(lat, 50);
  f.p95 = percentileMs(lat, 95);
  f.p99 = percentileMs(lat, 99);
  f.fps = static_cast<double>(pictures) / (static_cast<double>(end - kSettle) / kSecond);
  f.freezeMs = static_cast<double>(gap) / 1e6;

  // The second half of each constant stretch.
  double sum = 0;
  int n = 0;
  int64_t from = 0;
  for (const auto& s : scene.segments) {
    const int64_t len = s.seconds * kSecond;
    for (const auto& e : rec.Estimates) {
      const int64_t t = e.At - t0;
      if (t >= from + len / 2 && t < from + len) {
        sum += static_cast<double>(e.Bps) / static_cast<double>(s.rateBps);
        ++n;
      }
    }
    from += len;
  }
  f.ratio = n > 0 ? sum / n : 0;
  if (!rec.Estimates.empty()) f.reports = rec.Estimates.back().Reports;

  if (scene.segments.size() == 3) {
    // The last picture, before the rate goes up again, whose last second had a p95 at or above
    // the mark; recovered from the next picture on.
    const int64_t down = t0 + scene.segments[0].seconds * kSecond;
    const int64_t up = down + scene.segments[1].seconds * kSecond;
    int64_t lastBad = -1;
    for (size_t i = 0; i < rec.Pictures.size(); ++i) {
      const int64_t t = rec.Pictures[i].At;
      if (t < down || t >= up) continue;
      std::vector<int64_t> w;
      for (size_t j = i + 1; j-- > 0 && rec.Pictures[j].At > t - kSecond;) {
        if (rec.Pictures[j].Latency >= 0) w.push_back(rec.Pictures[j].Latency);
      }
      if (w.empty() || percentileMs(w, 95) * 1e6 >= kRecoveredP95)
        lastBad = static_cast<int64_t>(i);
    }
    if (lastBad < 0) {
      f.recoverS = 0;
    } else if (static_cast<size_t>(lastBad) + 1 >= rec.Pictures.size() ||
               rec.Pictures[static_cast<size_t>(lastBad) + 1].At >= up) {
      f.recoverS = INFINITY;
    } else {
      f.recoverS =
          static_cast<double>(rec.Pictures[static_cast<size_t>(lastBad) + 1].At - down) / kSecond;
    }
  }
  f.load = loadAverage();
  return f;
}

// The link's rate, the estimate and the encoder's target over time, in Mbit/s.
void plot(const std::string& path, const std::string& title, const kt::LinkRecord& rec,
          const std::vector<RateChange>& rates, int64_t end) {
  constexpr int W = 1000, H = 560, L = 80, R = 30, T = 50, B = 70;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  double top = 0;
  for (const auto& r : rates) top = std::max(top, static_cast<double>(r.bps));
  for (const auto& e : rec.Estimates) {
    top = std::max(top, static_cast<double>(std::max({e.Bps, e.EncoderBps, e.SentBps})));
  }
  top = std::ceil(top / 1e6 * 1.1);
  const double seconds = static_cast<double>(end) / kSecond;
  auto x = [&](double s) { return L + (W - L - R) * s / seconds; };
  auto y = [&](double mbit) { return H - B - (H - T - B) * mbit / top; };
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 13);
  // Grid, ticks and their labels.
  cairo_set_line_width(cr, 1);
  const double xstep = seconds > 60 ? 10 : 5, ystep = top > 10 ? 2 : (top > 5 ? 1 : 0.5);
  for (double s = 0; s <= seconds + 1e-9; s += xstep) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, x(s), T);
    cairo_line_to(cr, x(s), H - B);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    const std::string label = std::to_string(static_cast<int>(s));
    cairo_move_to(cr, x(s) - 4.0 * static_cast<double>(label.size()), H - B + 18);
    cairo_show_text(cr, label.c_str());
  }
  for (double m = 0; m <= top + 1e-9; m += ystep) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, L, y(m));
    cairo_line_to(cr, W - R, y(m));
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    char label[16];
    std::snprintf(label, sizeof label, "%.1f", m);
    cairo_move_to(cr, L - 38, y(m) + 4);
    cairo_show_text(cr, label);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, L, T, W - L - R, H - T - B);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 15);
  cairo_move_to(cr, L + (W - L - R) / 2.0 - 150, H - 22);
  cairo_show_text(cr, "time since the animation started (s)");
  cairo_save(cr);
  cairo_move_to(cr, 24, T + (H - T - B) / 2.0 + 30);
  cairo_rotate(cr, -M_PI / 2);
  cairo_show_text(cr, "Mbit/s");
  cairo_restore(cr);
  cairo_set_font_size(cr, 17);
  cairo_move_to(cr, L, 30);
  cairo_show_text(cr, title.c_str());

  cairo_rectangle(cr, L, T, W - L - R, H - T - B);
  cairo_clip(cr);
  // The link: a step line.
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_set_line_width(cr, 2.5);
  for (size_t i = 0; i < rates.size(); ++i) {
    const double from = static_cast<double>(rates[i].at) / kSecond;
    const double to =
        i + 1 < rates.size() ? static_cast<double>(rates[i + 1].at) / kSecond : seconds;
    const double m = static_cast<double>(rates[i].bps) / 1e6;
    if (i == 0) {
      cairo_move_to(cr, x(from), y(m));
    } else {
      cairo_line_to(cr, x(from), y(m));
    }
    cairo_line_to(cr, x(to), y(m));
  }
  cairo_stroke(cr);
  auto series = [&](auto value, double r, double g, double b, double width, bool dashed) {
    cairo_set_source_rgb(cr, r, g, b);
    cairo_set_line_width(cr, width);
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
    bool first = true;
    for (const auto& e : rec.Estimates) {
      const double s = static_cast<double>(e.At - rec.DrawStart) / kSecond;
      if (s < 0 || s > seconds) continue;
      const double m = static_cast<double>(value(e)) / 1e6;
      if (first) {
        cairo_move_to(cr, x(s), y(m));
      } else {
        cairo_line_to(cr, x(s), y(m));
      }
      first = false;
    }
    cairo_stroke(cr);
    cairo_set_dash(cr, dash, 0, 0);
  };
  series([](const kt::LinkRecord::Estimate& e) { return e.SentBps; }, 0.2, 0.65, 0.3, 1.5, false);
  series([](const kt::LinkRecord::Estimate& e) { return e.EncoderBps; }, 0.95, 0.55, 0.1, 1.5,
         true);
  series([](const kt::LinkRecord::Estimate& e) { return e.Bps; }, 0.1, 0.35, 0.85, 2.5, false);
  cairo_reset_clip(cr);
  // Legend.
  struct Entry {
    const char* name;
    double r, g, b;
    bool dashed;
  };
  const Entry legend[] = {{"link rate", 0.1, 0.1, 0.1, false},
                          {"estimate", 0.1, 0.35, 0.85, false},
                          {"encoder target", 0.95, 0.55, 0.1, true},
                          {"encoder output", 0.2, 0.65, 0.3, false}};
  cairo_set_font_size(cr, 13);
  double lx = W - R - 560;
  for (const auto& e : legend) {
    cairo_set_source_rgb(cr, e.r, e.g, e.b);
    cairo_set_line_width(cr, 2.5);
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, e.dashed ? 2 : 0, 0);
    cairo_move_to(cr, lx, 26);
    cairo_line_to(cr, lx + 26, 26);
    cairo_stroke(cr);
    cairo_set_dash(cr, dash, 0, 0);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_move_to(cr, lx + 32, 30);
    cairo_show_text(cr, e.name);
    lx += 140;
  }
  cairo_destroy(cr);
  if (cairo_surface_write_to_png(surface, path.c_str()) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "plot: cannot write %s\n", path.c_str());
  }
  cairo_surface_destroy(surface);
}

// One scene with one estimator; false when interrupted or failed.
bool run(const Scene& scene, Congestion congestion, const std::string& plotDir) {
  const char* est = congestion == Congestion::kLossOnly ? "loss" : "gcc";
  kt::LinkShape shape;
  shape.RateBps = scene.segments.front().rateBps;
  shape.RTT = std::chrono::milliseconds(scene.rttMs);
  shape.Loss = scene.loss;
  shape.Seed = 124;
  auto link = kt::ShapedLink::Make(shape);
  if (!link) {
    std::fprintf(stderr, "shaped link: %s\n", link.error().Text().c_str());
    return false;
  }
  kt::LinkSessionOptions so;
  so.Congestion = congestion;
  so.ReceiveLatency = std::chrono::milliseconds(scene.rttMs + 30);
  auto session = kt::LinkSession::Start(**link, so);
  if (!session) {
    std::fprintf(stderr, "session: %s\n", session.error().Text().c_str());
    return false;
  }
  std::vector<RateChange> rates;
  int64_t end = 0;
  kestrova::base::Error err = (*session)->Draw();
  const int64_t t0 = (*session)->Record().DrawStart;
  for (size_t i = 0; !err && i < scene.segments.size(); ++i) {
    const Segment& s = scene.segments[i];
    if (i > 0) err = (*link)->SetRate(s.rateBps);
    rates.push_back({end, s.rateBps});
    end += s.seconds * kSecond;
    if (!err)
      err = (*session)->Pump(t0 + end, [](const kt::LinkRecord&) { return interrupted != 0; });
    if (interrupted) break;
  }
  const kt::LinkRecord rec = (*session)->Record();
  kestrova::base::Error stopErr = (*session)->Stop();
  session->reset();
  kestrova::base::Error removeErr = (*link)->Remove();
  if (interrupted) return false;
  if (err || stopErr || removeErr) {
    std::fprintf(stderr, "%s/%s: %s\n", scene.name.c_str(), est,
                 (err       ? err
                  : stopErr ? stopErr
                            : removeErr)
                     .Text()
                     .c_str());
    return false;
  }
  const Figures f = figures(scene, rec, end);
  char recover[32] = "-";
  if (std::isinf(f.recoverS)) {
    std::snprintf(recover, sizeof recover, "never");
  } else if (f.recoverS >= 0) {
    std::snprintf(recover, sizeof recover, "%.1f", f.recoverS);
  }
  std::printf("%-6s %-5s %7.0f %7.0f %7.0f %6zu %6.1f %9.0f %8.2f %9s %8lld   %s\n",
              scene.name.c_str(), est, f.p50, f.p95, f.p99, f.samples, f.fps, f.freezeMs, f.ratio,
              recover, static_cast<long long>(f.reports), f.load.c_str());
  std::fflush(stdout);
  const std::string title =
      scene.name + ", " +
      (congestion == Congestion::kLossOnly ? "loss-only estimator" : "delay and loss estimator");
  plot(plotDir + "/bench_network-" + scene.name + "-" + est + ".png", title, rec, rates, end);
  return true;
}

void usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--estimator=gcc|loss] [--scene=4mbit|1mbit|step] [--seconds=N] "
               "[--plot=DIR]\n"
               "Runs as root: it makes network namespaces, veth pairs and tbf filters of its own\n"
               "(and removes them). Delay and loss come from the benchmark's own forwarder, as\n"
               "the kernel's network emulator (netem) may be missing.\n",
               argv0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Congestion> estimators = {Congestion::kDelayAndLoss, Congestion::kLossOnly};
  std::string only, plotDir = ".";
  int64_t seconds = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--estimator=gcc") {
      estimators = {Congestion::kDelayAndLoss};
    } else if (a == "--estimator=loss") {
      estimators = {Congestion::kLossOnly};
    } else if (a.rfind("--scene=", 0) == 0) {
      only = a.substr(8);
    } else if (a.rfind("--seconds=", 0) == 0) {
      seconds = std::max<int64_t>(4, std::atoll(a.c_str() + 10));
    } else if (a.rfind("--plot=", 0) == 0) {
      plotDir = a.substr(7);
    } else {
      usage(argv[0]);
      return 2;
    }
  }
  std::vector<Scene> scenes = {
      {"4mbit", 40, 0, {{seconds, 4'000'000}}},
      {"1mbit", 100, 0.01, {{seconds, 1'000'000}}},
      {"step", 40, 0, {{seconds, 5'000'000}, {seconds, 1'500'000}, {seconds, 5'000'000}}},
  };
  if (!only.empty()) {
    std::erase_if(scenes, [&](const Scene& s) { return s.name != only; });
    if (scenes.empty()) {
      usage(argv[0]);
      return 2;
    }
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  setenv("KESTROVA_SOURCE_DIR", KESTROVA_SOURCE_DIR, 0);
  auto server = kestrova::x11::PrivateXServer::Start();
  if (!server) {
    std::fprintf(stderr, "display server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("1920x1080 full-screen animation; latency from %.0f s after it starts\n",
              static_cast<double>(kSettle) / kSecond);
  std::printf("%-6s %-5s %7s %7s %7s %6s %6s %9s %8s %9s %8s   %s\n", "scene", "est", "p50 ms",
              "p95 ms", "p99 ms", "n", "dec/s", "freeze ms", "est/link", "p95<200 s", "feedback",
              "load average");
  int failed = 0;
  for (const Scene& s : scenes) {
    for (Congestion c : estimators) {
      if (!run(s, c, plotDir)) ++failed;
      if (interrupted) {
        std::fprintf(stderr, "interrupted; the link was removed\n");
        return 130;
      }
    }
  }
  return failed == 0 ? 0 : 1;
}
