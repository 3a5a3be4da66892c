#include "agent/mediapath/mediapath.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/context.h"

namespace kestrova::mediapath {

struct Path::State {
  std::unique_ptr<HostEnd> host;
  std::unique_ptr<ViewerEnd> viewer;
  std::mutex mu;
  bool stopped = false;
  base::Error stopErr;
};

Path::Path(std::unique_ptr<State> s) : s_(std::move(s)) {}

Path::~Path() { base::IgnoreError(Stop(), "destroyed without Stop: no one asks for the cause"); }

base::Result<std::unique_ptr<Path>> Path::Start(Options opts) {
  auto st = std::make_unique<State>();
  State* s = st.get();
  std::unique_ptr<Path> path(new Path(std::move(st)));
  const base::Context bg = base::Context::Background();

  // Candidates go straight across once released; both ends are made before either gathers.
  ViewerOptions vo;
  vo.Clock = opts.Clock;
  vo.OnPicture = std::move(opts.OnPicture);
  vo.OnCandidate = [s](const webrtc::Candidate& c) {
    base::IgnoreError(s->host->AddCandidate(c),
                      "a candidate the host refuses leaves the others to connect");
  };
  HostOptions ho = std::move(opts);
  ho.OnCandidate = [s](const webrtc::Candidate& c) {
    base::IgnoreError(s->viewer->AddCandidate(c),
                      "a candidate the viewer cannot use leaves the others to connect");
  };
  auto host = HostEnd::New(std::move(ho));
  if (!host) return base::Fail(host.error());
  s->host = std::move(*host);
  auto viewer = ViewerEnd::New(std::move(vo));
  if (!viewer) return base::Fail(viewer.error());
  s->viewer = std::move(*viewer);

  auto offer = s->host->Offer(bg);
  if (!offer) return base::Fail(offer.error());
  auto answer = s->viewer->Answer(bg, *offer);
  if (!answer) return base::Fail(answer.error());
  if (base::Error err = s->host->SetAnswer(*answer)) return base::Fail(err);
  s->host->ReleaseCandidates();
  s->viewer->ReleaseCandidates();
  if (base::Error err = s->host->Connect(bg)) return base::Fail(err);
  return path;
}

pipeline::Metrics Path::Metrics() const { return s_->host->Metrics(); }
encode::Stats Path::EncoderStats() const { return s_->host->EncoderStats(); }
uint64_t Path::Received() const { return s_->viewer->Received(); }
uint64_t Path::Decoded() const { return s_->viewer->Decoded(); }

base::Error Path::Stop() {
  {
    std::lock_guard l(s_->mu);
    if (s_->stopped) return s_->stopErr;
    s_->stopped = true;
  }
  base::Error err;
  if (s_->host) err = s_->host->Stop();
  if (s_->viewer) {
    base::Error verr = s_->viewer->Stop();
    if (!err) err = verr;
  }
  std::lock_guard l(s_->mu);
  s_->stopErr = err;
  return err;
}

// ---- Reading pictures

std::optional<x11::Stamp> ReadStamp(const webrtc::DecodedPicture& pic, int x, int y) {
  return x11::ReadBarcode(pic.Y, pic.W, pic.W, pic.H, x, y);
}

std::optional<x11::Stamp> ReadStampOnScreen(const webrtc::DecodedPicture& pic, int x, int y,
                                            int screenW, int screenH) {
  if (pic.W == screenW && pic.H == screenH) return ReadStamp(pic, x, y);
  if (pic.W <= 0 || pic.H <= 0 || screenW <= 0 || screenH <= 0) return std::nullopt;
  // The block and a margin, sampled bilinearly from the picture at the screen's scale.
  constexpr int kMargin = x11::kBarcodeCell;
  const int w = x11::kBarcodeWidth + 2 * kMargin, h = x11::kBarcodeHeight + 2 * kMargin;
  const int ox = x - kMargin, oy = y - kMargin;
  const double sx = static_cast<double>(pic.W) / screenW, sy = static_cast<double>(pic.H) / screenH;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int j = 0; j < h; ++j) {
    const double fy = std::clamp((oy + j + 0.5) * sy - 0.5, 0.0, pic.H - 1.0);
    const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, pic.H - 1);
    const double ay = fy - y0;
    for (int i = 0; i < w; ++i) {
      const double fx = std::clamp((ox + i + 0.5) * sx - 0.5, 0.0, pic.W - 1.0);
      const int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, pic.W - 1);
      const double ax = fx - x0;
      auto at = [&](int px, int py) {
        return static_cast<double>(
            pic.Y[static_cast<size_t>(py) * static_cast<size_t>(pic.W) + static_cast<size_t>(px)]);
      };
      const double v = (1 - ay) * ((1 - ax) * at(x0, y0) + ax * at(x1, y0)) +
                       ay * ((1 - ax) * at(x0, y1) + ax * at(x1, y1));
      luma[static_cast<size_t>(j) * static_cast<size_t>(w) + static_cast<size_t>(i)] =
          static_cast<uint8_t>(std::lround(v));
    }
  }
  return x11::ReadBarcode(luma, w, w, h, kMargin, kMargin);
}

int64_t CountMagenta(const webrtc::DecodedPicture& pic, const capture::Rect& r) {
  // Pure magenta is U 202, V 222 in limited-range BT.601; grey, the redaction fill and the
  // stamps all sit near 128.
  const int cw = (pic.W + 1) / 2, ch = (pic.H + 1) / 2;
  const capture::Rect c = r.Intersect({0, 0, pic.W, pic.H});
  int64_t n = 0;
  for (int y = c.min_y / 2; y < (c.max_y + 1) / 2 && y < ch; ++y) {
    for (int x = c.min_x / 2; x < (c.max_x + 1) / 2 && x < cw; ++x) {
      const size_t i = static_cast<size_t>(y) * static_cast<size_t>(cw) + static_cast<size_t>(x);
      if (pic.U[i] > 170 && pic.V[i] > 185) ++n;
    }
  }
  return n;
}

base::Duration Percentile(std::vector<base::Duration> v, double p) {
  if (v.empty()) return base::Duration{0};
  std::sort(v.begin(), v.end());
  const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
  const size_t i = rank < 1 ? 0 : std::min(v.size() - 1, static_cast<size_t>(rank) - 1);
  return v[i];
}

base::Duration StampTime(const x11::Stamp& s, base::Duration after) {
  constexpr int64_t kSpan = int64_t{1} << 48;
  const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(after).count();
  const int64_t low = static_cast<int64_t>(s.micros) & (kSpan - 1);
  int64_t t = (now & ~(kSpan - 1)) | low;
  if (t > now) t -= kSpan;
  return std::chrono::microseconds(t);
}

}  // namespace kestrova::mediapath
