#include <algorithm>
#include <array>
#include <climits>
#include <cmath>

#include "agent/session/quality/quality.h"
#include "base/format.h"

namespace kestrova::quality {
namespace {

// The presets from fastest to finest: clear text borrows the next preset's lowest quantiser.
constexpr std::array<std::string_view, 3> kPresetOrder = {PresetSpeed, PresetBalanced,
                                                          PresetQuality};

constexpr std::array<int64_t, 5> kFPSSteps = {60, 30, 20, 15, 10};  // descending
constexpr std::array<double, 3> kScaleSteps = {1.0, 0.75, 0.5};     // descending

constexpr base::Duration kRecentWindow = base::milliseconds(500);
constexpr base::Duration kReliefAfter = base::seconds(5);
constexpr base::Duration kReliefMean = base::milliseconds(15);
constexpr base::Duration kPressureMean = base::milliseconds(25);
constexpr size_t kEncWindow = 8;
constexpr size_t kMaxRecords = 512;
constexpr int64_t kSlowRun = 3;
constexpr int64_t kMaxFPSSetting = 60;

base::Duration frameInterval(int64_t fps) {
  return base::Duration(base::seconds(1)) / (fps < 2 ? 1 : fps);
}

}  // namespace

std::optional<PresetParams> ParamsFor(const Preset& p) { return encode::ParamsFor(p); }

base::Result<Settings> Normalize(const Settings& in) {
  Settings s = in;
  if (s.Preset.empty()) s.Preset = PresetBalanced;
  if (!ParamsFor(s.Preset)) {
    return base::Fail(base::Errorf("quality: unknown preset %q", s.Preset));
  }
  if (s.MaxFPS == 0) s.MaxFPS = 30;
  if (s.MaxFPS < 1 || s.MaxFPS > kMaxFPSSetting) {
    return base::Fail(base::Errorf("quality: max_fps %d out of range %d..%d", s.MaxFPS, int64_t{1},
                                   kMaxFPSSetting));
  }
  if (s.MaxWidth < 0) {
    return base::Fail(base::Errorf("quality: negative max_width %d", s.MaxWidth));
  }
  return s;
}

Controller::Controller(const Config& cfg) : cfg_(cfg), clk_(cfg.Clock) {}

base::Result<std::unique_ptr<Controller>> Controller::New(Config cfg) {
  if (cfg.Clock == nullptr) cfg.Clock = &base::SystemClock();
  if (cfg.InitialEstimateBps < 1) cfg.InitialEstimateBps = 1'500'000;
  if (cfg.MinBitrateBps < 1) cfg.MinBitrateBps = 150'000;
  if (cfg.DegradeAfter < base::Duration(1)) cfg.DegradeAfter = base::seconds(2);
  if (cfg.ImproveAfter < base::Duration(1)) cfg.ImproveAfter = base::seconds(5);
  // NaN fails every comparison, so it is replaced as well.
  if (!(cfg.ImproveMargin > 1)) cfg.ImproveMargin = 1.2;
  if (cfg.ScaleInterval < base::Duration(1)) cfg.ScaleInterval = base::seconds(10);
  if (cfg.HeartbeatInterval < base::Duration(1)) cfg.HeartbeatInterval = base::seconds(1);
  if (cfg.RefineDelay < base::Duration(1)) cfg.RefineDelay = base::milliseconds(300);
  if (cfg.RefineFrames < 1) cfg.RefineFrames = 2;
  if (cfg.RefineQPDelta < 1) cfg.RefineQPDelta = 4;
  if (!(cfg.RefineBudgetFactor >= 1)) cfg.RefineBudgetFactor = 2.0;
  if (cfg.RefineMinEstimate < 1) cfg.RefineMinEstimate = 300'000;

  auto settings = Normalize(cfg.Settings);
  if (!settings) return base::Fail(base::Errorf("quality: invalid settings: %w", settings.error()));
  cfg.Settings = *settings;
  if (cfg.SourceWidth < 0 || cfg.SourceHeight < 0) {
    return base::Fail(
        base::Errorf("quality: negative source size %dx%d", cfg.SourceWidth, cfg.SourceHeight));
  }

  std::unique_ptr<Controller> c(new Controller(cfg));
  std::lock_guard lock(c->mu_);
  c->lastFrame_ = c->clk_->Monotonic();
  c->settings_ = cfg.Settings;
  c->usePreset(c->settings_.Preset);
  c->srcW_ = cfg.SourceWidth;
  c->srcH_ = cfg.SourceHeight;
  c->est_ = cfg.InitialEstimateBps;
  c->tier_ = c->tierFor(c->est_);
  c->scale_ = c->ladder_[static_cast<size_t>(c->tier_)].scale;
  c->last_ = c->output();
  return c;
}

void Controller::usePreset(const Preset& p) {
  params_ = *ParamsFor(p);
  if (p == PresetSpeed) {
    ladder_ = {{0, 15, 0.5}, {500'000, 30, 0.75}, {1'500'000, 30, 1.0}, {3'000'000, 60, 1.0}};
  } else if (p == PresetQuality) {
    ladder_ = {{0, 10, 0.5},
               {300'000, 10, 1.0},
               {1'000'000, 15, 1.0},
               {2'000'000, 30, 1.0},
               {3'000'000, 60, 1.0}};
  } else {
    ladder_ = {{0, 10, 0.5}, {300'000, 15, 0.75}, {1'000'000, 30, 1.0}, {3'000'000, 60, 1.0}};
  }
}

int64_t Controller::tierFor(int64_t est) const {
  int64_t t = 0;
  for (size_t i = 0; i < ladder_.size(); ++i) {
    if (est >= ladder_[i].minBps) t = static_cast<int64_t>(i);
  }
  return t;
}

int64_t Controller::improveTierFor(int64_t est) const {
  int64_t t = 0;
  for (size_t i = 1; i < ladder_.size(); ++i) {
    const double need =
        std::floor(static_cast<double>(ladder_[i].minBps) * cfg_.ImproveMargin + 0.5);
    if (static_cast<double>(est) >= need) t = static_cast<int64_t>(i);
  }
  return t;
}

quality::Output Controller::Output() const {
  std::lock_guard lock(mu_);
  return last_;
}

Update Controller::OnTargetBitrate(int64_t bps) {
  std::lock_guard lock(mu_);
  est_ = std::max<int64_t>(bps, 0);
  return step(clk_->Monotonic());
}

Update Controller::Tick() {
  std::lock_guard lock(mu_);
  return step(clk_->Monotonic());
}

base::Result<Update> Controller::SetSettings(const Settings& in) {
  auto s = Normalize(in);
  if (!s) return base::Fail(base::Errorf("quality: invalid settings: %w", s.error()));
  std::lock_guard lock(mu_);
  if (s->Preset != settings_.Preset) {
    usePreset(s->Preset);
    tier_ = tierFor(est_);
    degradeArmed_ = false;
    improveArmed_ = false;
  }
  settings_ = *s;
  return step(clk_->Monotonic());
}

base::Result<Update> Controller::SetSourceSize(int64_t width, int64_t height) {
  if (width < 0 || height < 0) {
    return base::Fail(base::Errorf("quality: negative source size %dx%d", width, height));
  }
  std::lock_guard lock(mu_);
  srcW_ = width;
  srcH_ = height;
  return step(clk_->Monotonic());
}

Update Controller::step(Instant now) {
  evalTier(now);
  evalScale(now);
  const quality::Output out = output();
  Update u;
  u.Output = out;
  u.Changed = out != last_;
  u.RequestIDR = out.Scale != last_.Scale || out.Width != last_.Width || out.Height != last_.Height;
  last_ = out;
  return u;
}

void Controller::evalTier(Instant now) {
  const int64_t target = tierFor(est_);
  if (target < tier_) {
    improveArmed_ = false;
    if (!degradeArmed_) {
      degradeArmed_ = true;
      degradeSince_ = now;
      degradeRecent_.clear();
    }
    degradeRecent_.emplace_back(now, est_);
    while (degradeRecent_.size() > 1 && now - degradeRecent_.front().first > kRecentWindow) {
      degradeRecent_.pop_front();
    }
    if (now - degradeSince_ < cfg_.DegradeAfter) return;
    int64_t best = 0;
    for (const auto& [at, bps] : degradeRecent_) best = std::max(best, bps);
    tier_ = tierFor(best);
    degradeArmed_ = false;
    improveArmed_ = false;
    return;
  }
  degradeArmed_ = false;
  const int64_t up = improveTierFor(est_);
  if (up > tier_) {
    if (!improveArmed_) {
      improveArmed_ = true;
      improveSince_ = now;
      improveTarget_ = up;
    } else {
      improveTarget_ = std::min(improveTarget_, up);
    }
    if (now - improveSince_ < cfg_.ImproveAfter) return;
    tier_ = improveTarget_;
  }
  improveArmed_ = false;
}

void Controller::evalScale(Instant now) {
  const double want = std::min(ladder_[static_cast<size_t>(tier_)].scale, cpuScaleCap_);
  if (want == scale_) return;
  if (scaleSet_ && now - lastScaleAt_ < cfg_.ScaleInterval) return;
  scale_ = want;
  scaleSet_ = true;
  lastScaleAt_ = now;
}

quality::Output Controller::output() const {
  quality::Output o;
  const Tier& t = ladder_[static_cast<size_t>(tier_)];
  o.FPS = std::min(t.fps, settings_.MaxFPS);
  if (cpuFPSCap_ > 0 && cpuFPSCap_ < o.FPS) o.FPS = cpuFPSCap_;
  o.Scale = scale_;
  if (settings_.MaxWidth > 0 && srcW_ > 0) {
    o.Scale =
        std::min(o.Scale, static_cast<double>(settings_.MaxWidth) / static_cast<double>(srcW_));
  }
  if (srcW_ > 0 && srcH_ > 0) {
    auto side = [&](int64_t src) {
      const auto v = static_cast<int64_t>(static_cast<double>(src) * o.Scale + 0.5);
      return std::max<int64_t>(v & ~int64_t{1}, 2);
    };
    o.Width = side(srcW_);
    o.Height = side(srcH_);
  }
  int64_t bps = (est_ / 100) * 85 + ((est_ % 100) * 85) / 100;
  bps = std::max(bps, cfg_.MinBitrateBps);
  o.BitrateBps = std::min(bps, params_.CeilingBps);
  o.MinQP = params_.MinQP;
  o.MaxQP = params_.MaxQP;
  o.ClearText = settings_.ClearText;
  if (settings_.ClearText) {
    for (size_t i = 0; i + 1 < kPresetOrder.size(); ++i) {
      if (kPresetOrder[i] == settings_.Preset) {
        o.ClearTextMinQP = encode::ParamsFor(kPresetOrder[i + 1])->MinQP;
      }
    }
  }
  return o;
}

Update Controller::OnEncoded(const FrameStats& stats) {
  std::lock_guard lock(mu_);
  const Instant now = clk_->Monotonic();
  if (stats.Bytes > 0) {
    byteSamples_.emplace_back(now, stats.Bytes);
    if (byteSamples_.size() > kMaxRecords) byteSamples_.pop_front();
  }
  const base::Duration took = std::max(stats.EncodeTime, base::Duration(0));
  encWin_.push_back(took);
  if (encWin_.size() > kEncWindow) encWin_.pop_front();

  // More than 80 % of a frame interval, compared in integers; the interval is at most 1 s, so
  // only an absurd encode time needs care against overflow.
  const base::Duration interval = frameInterval(last_.FPS);
  const bool slow = took.count() > INT64_MAX / 10 || took.count() * 10 > interval.count() * 8;
  slowRun_ = slow ? slowRun_ + 1 : 0;

  if (slowRun_ >= kSlowRun) {
    cpuPressure();
  } else if (encWin_.size() == kEncWindow) {
    if (encMean() <= kPressureMean) {
      cpuRelief(now);
    } else {
      cpuPressure();
    }
  } else {
    cpuRelief(now);
  }
  return step(now);
}

base::Duration Controller::encMean() const {
  if (encWin_.empty()) return base::Duration(0);
  base::Duration sum{0};
  // Each entry is non-negative; saturate rather than overflow on absurd values.
  for (base::Duration d : encWin_) {
    sum = (base::Duration::max() - sum < d) ? base::Duration::max() : sum + d;
  }
  return sum / static_cast<int64_t>(encWin_.size());
}

void Controller::cpuPressure() {
  slowRun_ = 0;
  encWin_.clear();
  reliefArmed_ = false;
  if (last_.FPS <= 10) {
    const double s = std::min(ladder_[static_cast<size_t>(tier_)].scale, cpuScaleCap_);
    for (double step : kScaleSteps) {
      if (step < s) {
        cpuScaleCap_ = step;
        break;
      }
    }
    return;
  }
  for (int64_t step : kFPSSteps) {
    if (step < last_.FPS) {
      cpuFPSCap_ = step;
      break;
    }
  }
}

void Controller::cpuRelief(Instant now) {
  const bool capped = cpuFPSCap_ > 0 || cpuScaleCap_ < 1.0;
  if (!capped || encWin_.size() < kEncWindow || encMean() >= kReliefMean) {
    reliefArmed_ = false;
    return;
  }
  if (!reliefArmed_) {
    reliefArmed_ = true;
    reliefSince_ = now;
    return;
  }
  if (now - reliefSince_ < kReliefAfter) return;
  if (cpuScaleCap_ < 1.0) {
    for (auto it = kScaleSteps.rbegin(); it != kScaleSteps.rend(); ++it) {
      if (*it > cpuScaleCap_) {
        cpuScaleCap_ = *it;
        break;
      }
    }
  } else {
    for (auto it = kFPSSteps.rbegin(); it != kFPSSteps.rend(); ++it) {
      if (*it > cpuFPSCap_) {
        cpuFPSCap_ = *it == kFPSSteps.front() ? 0 : *it;
        break;
      }
    }
  }
  reliefArmed_ = false;
  encWin_.clear();
}

void Controller::OnScreenChange() {
  std::lock_guard lock(mu_);
  const Instant now = clk_->Monotonic();
  lastChange_ = now;
  lastFrame_ = now;
  hasChange_ = true;
  refineDone_ = 0;
  dirtyTimes_.push_back(now);
  if (dirtyTimes_.size() > kMaxRecords) dirtyTimes_.pop_front();
}

std::pair<Instant, IdleKind> Controller::nextIdle() const {
  if (hasChange_ && refineDone_ < cfg_.RefineFrames && est_ >= cfg_.RefineMinEstimate) {
    if (refineDone_ == 0) return {lastChange_ + cfg_.RefineDelay, IdleRefine};
    return {lastRefine_ + frameInterval(last_.FPS), IdleRefine};
  }
  return {lastFrame_ + cfg_.HeartbeatInterval, IdleHeartbeat};
}

std::pair<Instant, IdleKind> Controller::NextIdle() const {
  std::lock_guard lock(mu_);
  return nextIdle();
}

IdleAction Controller::PollIdle() {
  std::lock_guard lock(mu_);
  const Instant now = clk_->Monotonic();
  const auto [due, kind] = nextIdle();
  if (now < due) return {};
  lastFrame_ = now;
  IdleAction a{kind, last_.MinQP, last_.MaxQP, last_.BitrateBps};
  if (kind == IdleRefine) {
    ++refineDone_;
    lastRefine_ = now;
    a.MinQP = std::max<int64_t>(last_.MinQP - cfg_.RefineQPDelta, 1);
    const double burst = static_cast<double>(last_.BitrateBps) * cfg_.RefineBudgetFactor;
    const double ceiling = static_cast<double>(params_.CeilingBps);
    a.BitrateBps = burst >= ceiling ? params_.CeilingBps : static_cast<int64_t>(burst);
  }
  return a;
}

quality::Snapshot Controller::Snapshot() const {
  std::lock_guard lock(mu_);
  const Instant now = clk_->Monotonic();
  quality::Snapshot s;
  s.EstimateBps = est_;
  s.Tier = tier_;
  s.AvgEncodeTime = encMean();
  for (const auto& [at, bytes] : byteSamples_) {
    if (now - at > base::seconds(1)) continue;
    // Sizes come from the caller; an absurd one saturates instead of overflowing.
    int64_t bits = 0;
    if (__builtin_mul_overflow(bytes, int64_t{8}, &bits) ||
        __builtin_add_overflow(s.EncodedBitrateBps, bits, &s.EncodedBitrateBps)) {
      s.EncodedBitrateBps = INT64_MAX;
    }
  }
  for (Instant at : dirtyTimes_) {
    if (now - at <= base::seconds(1)) ++s.DirtyFPS;
  }
  s.CPULimited = cpuFPSCap_ > 0 || cpuScaleCap_ < 1.0;
  return s;
}

}  // namespace kestrova::quality
