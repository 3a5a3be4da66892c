// The pipeline's loop: configuration, commands, monitor selection, restarts and the per-frame
// road from capture to sink.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "agent/media/pipeline/pipeline.h"
#include "agent/media/pipeline/pipeline_internal.h"
#include "base/format.h"
#include "platform/threadprio/threadprio.h"

namespace kestrova::pipeline {
namespace internal {

struct command {
  int64_t monitor = 0;
  std::atomic<int32_t> state{0};  // 0 waiting, 1 taken by the loop, 2 abandoned by the caller
  bool replied = false;           // under core::cmu
  base::Error reply;
};

inline constexpr size_t kCommands = 4;
inline constexpr int64_t kInvalidLimit = 30;
inline constexpr base::Duration kHealthyPeriod = base::seconds(2);

Target normalise(Target t) {
  if (t.FPS <= 0) t.FPS = 30;
  if (t.FPS > 60) t.FPS = 60;
  if (!(t.Scale > 0)) t.Scale = 1;
  t.Scale = supportedScale(t.Scale);
  if (t.MinQP <= 0) t.MinQP = 20;
  if (t.MaxQP <= 0) t.MaxQP = 38;
  t.MinQP = std::min<int64_t>(t.MinQP, 51);
  t.MaxQP = std::min<int64_t>(t.MaxQP, 51);
  if (t.MinQP > t.MaxQP) t.MinQP = t.MaxQP;
  return t;
}

base::Result<Config> withDefaults(Config c) {
  if (!c.Capture) return base::Fail(base::Errorf("%w: Capture is nil", ErrInvalidConfig));
  if (!c.Redact) {
    return base::Fail(base::Errorf("%w: Redact is nil (redaction is mandatory)", ErrInvalidConfig));
  }
  if (!c.Encoder) return base::Fail(base::Errorf("%w: Encoder is nil", ErrInvalidConfig));
  if (!c.Sink) return base::Fail(base::Errorf("%w: Sink is nil", ErrInvalidConfig));
  const std::pair<base::Duration*, base::Duration> durations[] = {
      {&c.HeartbeatInterval, base::seconds(1)},  {&c.RefineDelay, base::milliseconds(300)},
      {&c.IDRInterval, base::milliseconds(500)}, {&c.RestartDelay, base::milliseconds(100)},
      {&c.MaxRestartDelay, base::seconds(2)},    {&c.LayoutInterval, base::seconds(2)},
  };
  for (auto [d, def] : durations) {
    if (*d < base::Duration{0}) {
      return base::Fail(base::Errorf("%w: negative duration %v", ErrInvalidConfig, *d));
    }
    if (*d == base::Duration{0}) *d = def;
  }
  if (c.MaxRestartDelay < c.RestartDelay) {
    return base::Fail(base::Errorf("%w: MaxRestartDelay %v below RestartDelay %v", ErrInvalidConfig,
                                   c.MaxRestartDelay, c.RestartDelay));
  }
  if (c.RefineFrames == 0) {
    c.RefineFrames = 2;
  } else if (c.RefineFrames < 0) {
    c.RefineFrames = 0;
  }
  if (c.RefineQPDelta < 1) c.RefineQPDelta = 4;
  if (c.MaxEncodeErrors < 1) c.MaxEncodeErrors = 10;
  if (c.Monitor < -1) c.Monitor = -1;
  if (c.Clock == nullptr) c.Clock = &base::SystemClock();
  return c;
}

struct core {
  explicit core(Config c)
      : cfg(std::move(c)),
        clock(*cfg.Clock),
        hinter(dynamic_cast<QPHinter*>(cfg.Encoder.get())),
        idr(cfg.IDRInterval),
        idle(cfg.HeartbeatInterval, cfg.RefineDelay, cfg.RefineFrames),
        bo(cfg.RestartDelay, cfg.MaxRestartDelay),
        selBo(cfg.RestartDelay, cfg.MaxRestartDelay),
        capt(cfg.Capture),
        wantIndex(cfg.Monitor) {}

  // ---- shared with other threads ----
  Config cfg;
  base::Clock& clock;
  QPHinter* hinter;

  std::mutex cmu;  // guards cmds, done and every command's reply
  std::condition_variable ccv;
  std::deque<std::shared_ptr<command>> cmds;
  bool done = false;

  std::atomic<bool> kfReq{false}, wantSep{false}, sepActive{false}, running{false};

  std::mutex wmu;  // guards callCtx, callCancel, woken, live
  base::Context callCtx;
  base::CancelFunc callCancel;
  bool woken = false;

  metrics met;
  mutable std::mutex infoMu;
  ScreenInfo info;

  // ---- the loop's own ----
  std::unique_ptr<yuv::Converter> conv;
  std::unique_ptr<preparer> prep;
  redact::Snapshot preCapture;
  bool havePre = false;
  Target target;
  bool encConfig = false, forceIDR = false, held = false;
  idrLimiter idr;
  idleSchedule idle;
  std::optional<base::Time> lastSample;
  // The picture of the last sample the sink took, as long as nothing since may have left the
  // viewer's decoder without it or the encoder with another; 0 when in doubt.
  uint64_t shown = 0;
  base::Time nextFrame{};
  int64_t encErrs = 0, invalidFrames = 0;
  backoff bo, selBo;

  std::shared_ptr<capture::Capturer> capt;
  bool started = false, sepApplied = false;
  std::vector<capture::Monitor> mons;
  int64_t active = 0;
  capture::Monitor activeMon;
  bool haveActive = false;
  int64_t wantIndex;
  capture::Monitor wantMon;
  bool wished = false;
  bool announced = false, available = false;
  std::string reason;
  base::Time retryAt{}, layoutAt{}, switchAt{};
  std::optional<base::Time> healthyFrom;

  base::Duration frameInterval() const { return base::seconds(1) / target.FPS; }

  // ---- loop steps ----
  base::Error run(const base::Context& ctx);
  base::Error loop(const base::Context& ctx);
  base::Context takeToken(const base::Context& ctx);
  void sleepUntil(const base::Context& callCtx, base::Time t);
  base::Error drain();
  void syncCursor();
  Target readTarget();
  void applyTarget(const Target& t, bool initial);
  std::pair<bool, base::Error> idleWork(base::Time now);
  base::Time wakeUp(base::Time now);

  // Monitor selection and restarts.
  base::Error switchMonitor(int64_t index);
  void resolveWish(const std::vector<capture::Monitor>& list);
  std::optional<int64_t> wishedIn(const std::vector<capture::Monitor>& list);
  int64_t pickMonitor(const std::vector<capture::Monitor>& list) const;
  base::Error restart(base::Time now, bool reopen);
  base::Error checkLayout(base::Time now);
  void watchLayout(base::Time now);
  base::Error relayout(base::Time now);
  void makeActive(const std::vector<capture::Monitor>& list, int64_t i);
  void adopt(const std::vector<capture::Monitor>& list, int64_t i);
  base::Error prepareGeometry(bool force);
  void captureError(const base::Context& callCtx, const base::Error& err);
  void fail(base::Time now, const base::Error& err);
  void unavailable(std::string_view why);
  void healthyCheck(base::Time now);
  base::Duration nextRestartDelay(base::Time now);
  bool immediateRestart(base::Time now);
  void stopCapture();
  void dropPicture();
  void publish();

  // Frames.
  base::Error process(capture::FramePtr f);
  void dropInvalid(base::Time now);
  base::Error encode(Frame& f, bool idr, base::Time now);
};

namespace {

capture::Monitor ref(const std::vector<capture::Monitor>& list, int64_t i) {
  capture::Monitor m = list[static_cast<size_t>(i)];
  m.Index = static_cast<int>(i);
  return m;
}

}  // namespace

std::optional<int64_t> findMonitor(const capture::Monitor& r,
                                   const std::vector<capture::Monitor>& list) {
  if (!r.ID.empty()) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].ID == r.ID) return static_cast<int64_t>(i);
    }
    for (const auto& m : list) {
      if (!m.ID.empty()) return std::nullopt;
    }
  }
  std::vector<int64_t> cands;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID.empty() && list[i].Name == r.Name) cands.push_back(static_cast<int64_t>(i));
  }
  if (cands.empty()) return std::nullopt;
  if (cands.size() == 1) return cands[0];
  if (std::find(cands.begin(), cands.end(), static_cast<int64_t>(r.Index)) != cands.end()) {
    return r.Index;
  }
  std::optional<int64_t> at;
  for (int64_t i : cands) {
    const auto& m = list[static_cast<size_t>(i)];
    if (m.X == r.X && m.Y == r.Y) {
      if (at) return std::nullopt;
      at = i;
    }
  }
  return at;
}

namespace {

bool ended(const base::Context& ctx, const base::Error& err) {
  return ctx.Done() || base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

}  // namespace

// ---- Run and the loop ----

base::Error core::run(const base::Context& ctx) {
  conv = yuv::NewConverter(cfg.CSCWorkers);
  prep = std::make_unique<preparer>(*conv, cfg.Redact, met);
  applyTarget(readTarget(), true);
  forceIDR = true;
  const base::Time now = clock.Now();
  if (base::Error err = restart(now, false)) {
    if (base::Is(err, ErrEncoderFailure)) return err;
    fail(now, err);
  }
  return loop(ctx);
}

base::Error core::loop(const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const base::Context call = takeToken(ctx);
    if (base::Error err = drain()) return err;
    syncCursor();
    applyTarget(readTarget(), false);
    const base::Time now = clock.Now();
    if (started && now >= layoutAt) {
      if (base::Error err = checkLayout(now)) return err;
      continue;
    }
    if (!started && now >= retryAt) {
      met.update([](Metrics& m) { ++m.Restarts; });
      if (base::Error err = restart(now, true)) {
        if (base::Is(err, ErrEncoderFailure)) return err;
        fail(now, err);
      }
      continue;
    }
    if (!started && now >= layoutAt) {
      watchLayout(now);
      continue;
    }
    auto [did, err] = idleWork(now);
    if (did) {
      if (err) return err;
      continue;
    }
    const base::Time wake = wakeUp(now);
    if (!started) {
      sleepUntil(call, std::min(retryAt, wake));
      continue;
    }
    if (now < nextFrame) {
      sleepUntil(call, std::min(nextFrame, wake));
      continue;
    }
    const base::Time t0 = clock.Now();
    preCapture = cfg.Redact->Snapshot();
    havePre = true;
    const base::Duration timeout = std::min(
        cfg.HeartbeatInterval, std::max(wake - now, base::Duration(base::milliseconds(1))));
    auto got = capt->Next(call, timeout);
    nextFrame = std::max(t0 + frameInterval(), nextFrame);
    if (!got) {
      if (ctx.Done()) return ctx.Err();
      captureError(call, got.error());
      continue;
    }
    if (*got) {
      if (base::Error err = process(std::move(*got))) return err;
      continue;
    }
    nextFrame = clock.Now() + frameInterval();
  }
}

base::Context core::takeToken(const base::Context& ctx) {
  std::lock_guard lock(wmu);
  if (!callCancel || woken) {
    if (callCancel) callCancel();
    auto [c, cancel] = base::WithCancel(ctx);
    callCtx = c;
    callCancel = cancel;
    woken = false;
  }
  return callCtx;
}

void core::sleepUntil(const base::Context& call, base::Time t) {
  const base::Duration d = t - clock.Now();
  if (d < base::Duration{1}) return;
  auto [c, cancel] = base::WithTimeout(call, clock, d);
  c.Wait();
  cancel();
}

base::Error core::drain() {
  for (;;) {
    std::shared_ptr<command> c;
    {
      std::lock_guard lock(cmu);
      if (cmds.empty()) break;
      c = cmds.front();
      cmds.pop_front();
    }
    ccv.notify_all();  // room in the queue
    int32_t waiting = 0;
    if (!c->state.compare_exchange_strong(waiting, 1)) continue;
    base::Error err = switchMonitor(c->monitor);
    {
      std::lock_guard lock(cmu);
      c->replied = true;
      c->reply = err;
    }
    ccv.notify_all();
    if (base::Is(err, ErrEncoderFailure)) return err;
  }
  if (kfReq.exchange(false)) idr.request();
  return {};
}

void core::syncCursor() {
  const bool wanted = wantSep.load() && static_cast<bool>(cfg.OnCursor);
  if (wanted == sepApplied) return;
  if (auto* cs = dynamic_cast<capture::CursorSource*>(capt.get())) {
    cs->SetCursorSink(wanted ? cfg.OnCursor : capture::CursorSink{});
    sepActive = wanted;
  } else {
    sepActive = false;
  }
  sepApplied = wanted;
}

Target core::readTarget() { return normalise(cfg.Policy ? cfg.Policy->Target() : Target{}); }

void core::applyTarget(const Target& t, bool initial) {
  if (t.BitrateBps > 0 && (initial || t.BitrateBps != target.BitrateBps)) {
    cfg.Encoder->SetBitrate(t.BitrateBps);
    met.update([&](Metrics& m) { m.TargetBitrate = t.BitrateBps; });
  }
  if (initial || t.FPS != target.FPS) {
    cfg.Encoder->SetFramerate(static_cast<double>(t.FPS));
    met.update([&](Metrics& m) { m.MaxFPSEffective = t.FPS; });
  }
  int64_t refine = cfg.RefineFrames;
  if (t.ClearText && refine >= 1 && refine <= 3) refine = 4;
  idle.setRefineFrames(refine);
  target = t;
}

std::pair<bool, base::Error> core::idleWork(base::Time now) {
  const bool have = prep->st.have();
  if (forceIDR && have && !idr.pending()) idr.request();
  if (idr.ready(now)) {
    if (Frame* f = prep->resend(held ? FrameKind::Captured : FrameKind::Keyframe)) {
      return {true, encode(*f, true, now)};
    }
  }
  if (!(forceIDR && prep->st.have())) {
    const auto due = idle.next(hinter != nullptr, frameInterval());
    if (due.ok && now >= due.t) {
      if (Frame* f = prep->resend(due.kind)) {
        if (due.kind == FrameKind::Refine) {
          int64_t delta = cfg.RefineQPDelta;
          if (delta < 8 && target.ClearText) delta = 8;
          hinter->HintQP(std::max<int64_t>(target.MinQP - delta, 1), target.MaxQP);
        }
        return {true, encode(*f, false, now)};
      }
      idle.reset();
    }
  }
  return {false, {}};
}

base::Time core::wakeUp(base::Time now) {
  base::Time w = now + cfg.HeartbeatInterval;
  const bool have = prep->st.have();
  const auto due = idle.next(hinter != nullptr, frameInterval());
  if (due.ok && !(forceIDR && have) && due.t < w) w = due.t;
  if (auto t2 = idr.readyAt(); t2 && have && *t2 < w) w = *t2;
  return std::min(layoutAt, w);
}

// ---- Monitor selection, layout and restarts ----

base::Error core::switchMonitor(int64_t index) {
  const base::Time now = clock.Now();
  auto list = capt->Monitors();
  if (!list) return base::Errorf("pipeline: list monitors: %w", list.error());
  const int64_t n = static_cast<int64_t>(list->size());
  if (index < 0 || index >= n)
    return base::Errorf("%w: index %d of %d", ErrNoSuchMonitor, index, n);
  const auto& m = (*list)[static_cast<size_t>(index)];
  if (auto g = pictureGeometry(m.W, m.H, target.Scale); !g) {
    return base::Errorf("%w: index %d: %w", ErrMonitorNotCapturable, index, g.error());
  }
  if (!started) {
    wantMon = ref(*list, index);
    wished = true;
    wantIndex = -1;
    return {};
  }
  wantIndex = -1;
  wantMon = capture::Monitor{};
  wished = false;
  if (index == active && capture::SameLayout(*list, mons)) {
    publish();
    return {};
  }
  if (switchAt != base::Time{} && now < switchAt) {
    return base::Errorf("%w: monitor %d, next attempt in %v", ErrSwitchRefused, index,
                        switchAt - now);
  }
  stopCapture();
  if (base::Error err = capt->Start(static_cast<int>(index))) {
    switchAt = now + selBo.next();
    if (base::Error rerr = restart(now, false)) {
      if (base::Is(rerr, ErrEncoderFailure)) return rerr;
      fail(now, rerr);
    }
    return base::Errorf("pipeline: start monitor %d: %w", index, err);
  }
  selBo.reset();
  switchAt = base::Time{};
  started = true;
  invalidFrames = 0;
  layoutAt = now + cfg.LayoutInterval;
  makeActive(*list, index);
  dropPicture();
  if (base::Error err = prepareGeometry(true)) {
    if (!base::Is(err, ErrEncoderFailure)) fail(now, err);
    return err;
  }
  prep->st.invalidate();
  publish();
  return {};
}

void core::resolveWish(const std::vector<capture::Monitor>& list) {
  if (wantIndex < 0) return;
  if (!wished && wantIndex < static_cast<int64_t>(list.size())) {
    wantMon = ref(list, wantIndex);
    wished = true;
  }
  wantIndex = -1;
}

std::optional<int64_t> core::wishedIn(const std::vector<capture::Monitor>& list) {
  resolveWish(list);
  if (!wished) return std::nullopt;
  return findMonitor(wantMon, list);
}

int64_t core::pickMonitor(const std::vector<capture::Monitor>& list) const {
  if (haveActive) {
    if (auto i = findMonitor(activeMon, list)) return *i;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].Primary) return static_cast<int64_t>(i);
  }
  return 0;
}

base::Error core::restart(base::Time now, bool reopen) {
  stopCapture();
  shown = 0;
  if (reopen && cfg.Reopen) {
    auto fresh = cfg.Reopen();
    if (!fresh) return base::Errorf("pipeline: reopen capture: %w", fresh.error());
    if (!*fresh) {
      return base::Errorf("pipeline: reopen capture returned nil: %w", capture::ErrUnavailable);
    }
    if (*fresh != capt) {
      base::IgnoreError(capt->Stop(),
                        "the old capturer is dropped; its stop error changes nothing");
      sepApplied = false;
      sepActive = false;
      capt = *fresh;
    }
  }
  auto list = capt->Monitors();
  if (!list) return base::Errorf("pipeline: list monitors: %w", list.error());
  if (list->empty()) return base::Errorf("pipeline: no monitors: %w", capture::ErrUnavailable);
  const int64_t picked = pickMonitor(*list);
  const auto wish = wishedIn(*list);
  int64_t chosen = wish ? *wish : picked;
  if (base::Error err = capt->Start(static_cast<int>(chosen))) {
    if (wish && chosen != picked && !base::Is(err, capture::ErrDesktopSwitched)) {
      if (base::Error err2 = capt->Start(static_cast<int>(picked))) {
        return base::Errorf("pipeline: start monitor %d: %w (wished monitor %d: %v)", picked, err2,
                            chosen, err);
      }
      chosen = picked;
    } else {
      return base::Errorf("pipeline: start monitor %d: %w", chosen, err);
    }
  }
  wished = false;
  wantMon = capture::Monitor{};
  const bool changed = !(announced && chosen == active && capture::SameLayout(*list, mons));
  started = true;
  invalidFrames = 0;
  layoutAt = now + cfg.LayoutInterval;
  adopt(*list, chosen);
  if (base::Error err = prepareGeometry(false)) {
    if (!base::Is(err, ErrEncoderFailure) && changed && announced && !available) publish();
    return err;
  }
  prep->st.invalidate();
  if (announced) {
    if (changed) publish();
    idr.request();
  } else {
    announced = true;
    available = true;
    publish();
  }
  return {};
}

base::Error core::checkLayout(base::Time now) {
  layoutAt = now + cfg.LayoutInterval;
  auto list = capt->Monitors();
  if (!list) return {};  // a failed listing is tried again at the next check
  if (capture::SameLayout(*list, mons)) return {};
  return relayout(now);
}

void core::watchLayout(base::Time now) {
  layoutAt = now + cfg.LayoutInterval;
  auto list = capt->Monitors();
  if (!list || list->empty()) return;
  resolveWish(*list);
  const int64_t picked = pickMonitor(*list);
  if (picked == active && capture::SameLayout(*list, mons)) return;
  adopt(*list, picked);
  publish();
}

base::Error core::relayout(base::Time now) {
  healthyCheck(now);
  stopCapture();
  if (base::Error err = restart(now, false)) {
    if (base::Is(err, ErrEncoderFailure)) return err;
    fail(now, err);
  }
  return {};
}

void core::makeActive(const std::vector<capture::Monitor>& list, int64_t i) {
  mons = list;
  active = i;
  activeMon = ref(list, i);
  haveActive = true;
  prep->src.invalidate();
  prep->active = redact::Monitor{activeMon.X, activeMon.Y, activeMon.W, activeMon.H};
  if (cfg.Policy) cfg.Policy->OnSourceSize(activeMon.W, activeMon.H);
  met.update([&](Metrics& m) { m.Monitor = i; });
}

void core::adopt(const std::vector<capture::Monitor>& list, int64_t i) {
  bool moved = false;
  if (haveActive) {
    auto at = findMonitor(activeMon, list);
    moved = !at || *at != i;
  }
  makeActive(list, i);
  if (moved) dropPicture();
}

void core::dropPicture() {
  shown = 0;
  prep->st.discard();
  held = false;
  idle.reset();
  forceIDR = true;
}

base::Error core::prepareGeometry(bool force) {
  auto changed = prep->st.prepare(activeMon.W, activeMon.H, target.Scale);
  if (!changed) return base::Errorf("%w: %w", ErrMonitorNotCapturable, changed.error());
  if (*changed || force || !encConfig) {
    auto [w, h] = prep->st.size();
    if (base::Error err = cfg.Encoder->Reconfigure(w, h)) {
      return base::Errorf("%w: reconfigure %dx%d: %w", ErrEncoderFailure, w, h, err);
    }
    encConfig = true;
    forceIDR = true;
    shown = 0;
    idle.reset();
    const double factor = prep->st.factor();
    met.update([&](Metrics& m) {
      m.Width = w;
      m.Height = h;
      m.Scale = factor;
    });
  }
  return {};
}

void core::captureError(const base::Context& call, const base::Error& err) {
  if (ended(call, err) || base::Is(err, capture::ErrNoChange)) return;
  const base::Time now = clock.Now();
  stopCapture();
  if (base::Is(err, capture::ErrDesktopSwitched)) {
    unavailable(kReasonSecureDesktop);
    retryAt = now + nextRestartDelay(now);
  } else if (base::Is(err, capture::ErrUnavailable)) {
    unavailable(kReasonCaptureFailed);
    retryAt = now + nextRestartDelay(now);
  } else if (immediateRestart(now)) {
    retryAt = now;
  } else {
    unavailable(kReasonCaptureFailed);
    retryAt = now + nextRestartDelay(now);
  }
}

void core::fail(base::Time now, const base::Error& err) {
  stopCapture();
  unavailable(base::Is(err, capture::ErrDesktopSwitched) ? kReasonSecureDesktop
                                                         : kReasonCaptureFailed);
  retryAt = now + nextRestartDelay(now);
}

void core::unavailable(std::string_view why) {
  if (!available && reason == why && announced) return;
  available = false;
  reason = std::string(why);
  announced = true;
  publish();
}

void core::healthyCheck(base::Time now) {
  if (healthyFrom && now - *healthyFrom >= kHealthyPeriod) bo.reset();
  healthyFrom.reset();
}

base::Duration core::nextRestartDelay(base::Time now) {
  healthyCheck(now);
  return bo.next();
}

bool core::immediateRestart(base::Time now) {
  healthyCheck(now);
  return bo.immediate();
}

void core::stopCapture() {
  if (!started) return;
  base::IgnoreError(capt->Stop(), "a capturer that fails to stop is restarted or replaced anyway");
  started = false;
}

void core::publish() {
  ScreenInfo si{mons, active, available, reason};
  {
    std::lock_guard lock(infoMu);
    info = si;
  }
  met.update([&](Metrics& m) { m.Available = si.Available; });
  if (cfg.OnScreenInfo) {
    try {
      cfg.OnScreenInfo(si);
    } catch (...) {
      // A failing observer must not end the session's video.
    }
  }
}

// ---- Frames ----

base::Error core::process(capture::FramePtr f) {
  const base::Time now = clock.Now();
  met.onCaptured(now);
  nextFrame = now + frameInterval();
  if (f->W != activeMon.W || f->H != activeMon.H) {
    met.update([](Metrics& m) { ++m.FramesSkipped; });
    f.Release();
    if (immediateRestart(now)) return relayout(now);
    stopCapture();
    unavailable(kReasonCaptureFailed);
    retryAt = now + nextRestartDelay(now);
    return {};
  }
  if (target.Scale != prep->st.wanted()) {
    if (base::Error err = prepareGeometry(false)) {
      if (base::Is(err, ErrEncoderFailure)) return err;
      fail(now, err);
      return {};
    }
  }
  if (base::Error err = prep->src.update(*f)) {
    dropInvalid(now);
    return {};
  }
  redact::Snapshot snap = cfg.Redact->Snapshot();
  if (havePre && preCapture.Version() != snap.Version()) snap = redact::Union(preCapture, snap);
  havePre = false;
  const redact::Frame rf{f->W, f->H, f->Stride, f->Pix, f->Dirty};
  auto painted = prep->redactor.Apply(rf, *prep->active, snap);
  if (!painted) {
    dropInvalid(now);
    return {};
  }
  const base::Time c0 = clock.Now();
  auto out = prep->st.convert(f->CapturedAt, *painted, std::move(snap));
  met.onCSC(clock.Now() - c0);
  if (!out) {
    dropInvalid(now);
    return {};
  }
  f.Release();
  invalidFrames = 0;
  if (!available) {
    available = true;
    reason.clear();
    publish();
    idr.request();
  }
  if (!healthyFrom) healthyFrom = now;
  if (forceIDR && !idr.pending()) idr.request();
  const bool ready = idr.ready(now);
  if (!forceIDR || ready) return encode(**out, ready, now);
  held = true;
  return {};
}

void core::dropInvalid(base::Time now) {
  // A failed conversion may leave the stage's picture in doubt.
  shown = 0;
  prep->st.invalidate();
  met.update([](Metrics& m) { ++m.FramesSkipped; });
  if (++invalidFrames < kInvalidLimit) return;
  invalidFrames = 0;
  stopCapture();
  unavailable(kReasonCaptureFailed);
  retryAt = now + nextRestartDelay(now);
}

base::Error core::encode(Frame& f, bool wantIDR, base::Time now) {
  held = false;
  const FrameKind kind = f.Kind();
  const uint64_t picture = f.Picture();
  f.unchanged_ = kind == FrameKind::Heartbeat && !wantIDR && !forceIDR && !idr.pending() &&
                 shown != 0 && picture == shown;
  // Whatever the encoder makes of this call, only a delivered sample says what the viewer holds.
  shown = 0;
  const base::Time t0 = clock.Now();
  auto out = cfg.Encoder->Encode(f, wantIDR);
  const base::Duration took = clock.Now() - t0;
  idle.resent(now);
  if (kind == FrameKind::Captured) idle.changed(now);
  if (kind == FrameKind::Refine) idle.refinedAt(now);
  if (!out) {
    ++encErrs;
    met.update([](Metrics& m) {
      ++m.EncodeErrors;
      ++m.FramesSkipped;
    });
    if (wantIDR) keyframeDebt(idr, kind, t0);
    if (encErrs >= cfg.MaxEncodeErrors) {
      return base::Errorf("%w: %d consecutive errors, last: %w", ErrEncoderFailure, encErrs,
                          out.error());
    }
    return {};
  }
  encErrs = 0;
  const std::vector<uint8_t>& bytes = *out;
  bool delivered = false;
  if (!bytes.empty()) {
    auto [d, pos] = sampleDuration(lastSample, now, frameInterval());
    lastSample = pos;
    // An undelivered frame is counted as skipped once, by onEncoded below.
    if (cfg.Sink->WriteSample(bytes, d)) {
      met.update([](Metrics& m) { ++m.SinkErrors; });
    } else {
      delivered = true;
      shown = picture;
      met.onDelivered(now, static_cast<int64_t>(bytes.size()));
    }
  }
  if (wantIDR) {
    if (delivered) {
      idr.sent(t0);
      forceIDR = false;
    } else if (!bytes.empty()) {
      idr.retryIDR(t0);
    } else {
      keyframeDebt(idr, kind, t0);
    }
  }
  const bool isIDR = wantIDR && !bytes.empty();
  met.onEncoded(now, took, kind, isIDR, delivered);
  if (cfg.Policy) {
    cfg.Policy->OnEncoded(
        EncodeStats{kind, isIDR, static_cast<int64_t>(bytes.size()), took, f.Width(), f.Height()});
  }
  return {};
}

}  // namespace internal

// ---- Public face ----

base::Result<std::unique_ptr<Pipeline>> New(Config cfg) {
  auto c = internal::withDefaults(std::move(cfg));
  if (!c) return base::Fail(c.error());
  return std::make_unique<Pipeline>(std::make_shared<internal::core>(std::move(*c)));
}

base::Error Pipeline::Run(const base::Context& ctx) {
  bool was = false;
  if (!c_->running.compare_exchange_strong(was, true)) {
    return base::Error::New("pipeline: Run called more than once");
  }
  // Someone watches every frame this loop converts and encodes: on a busy machine it must not
  // queue behind background work.
  threadprio::InteractiveScope interactive;
  base::Error err = c_->run(ctx);
  c_->stopCapture();
  {
    std::lock_guard lock(c_->wmu);
    if (c_->callCancel) c_->callCancel();
    c_->callCancel = nullptr;
    c_->callCtx = base::Context();
  }
  if (c_->conv) c_->conv->Close();
  {
    std::lock_guard lock(c_->cmu);
    c_->done = true;
  }
  c_->ccv.notify_all();
  return err;
}

void Pipeline::wake() {
  std::lock_guard lock(c_->wmu);
  if (c_->callCancel && !c_->woken) {
    c_->woken = true;
    c_->callCancel();
  }
}

void Pipeline::RequestKeyframe() {
  c_->met.update([](pipeline::Metrics& m) { ++m.KeyframeReqs; });
  c_->kfReq = true;
  wake();
}

void Pipeline::SetSeparateCursor(bool on) {
  c_->wantSep = on;
  wake();
}

bool Pipeline::SeparateCursorActive() const { return c_->sepActive.load(); }

base::Error Pipeline::SelectMonitor(const base::Context& ctx, int64_t index) {
  if (ctx.Done()) return ctx.Err();
  auto cmd = std::make_shared<internal::command>();
  cmd->monitor = index;
  internal::core& c = *c_;
  base::OnDoneGuard onDone(ctx, [&c] {
    { std::lock_guard lock(c.cmu); }
    c.ccv.notify_all();
  });
  {
    std::unique_lock lock(c.cmu);
    c.ccv.wait(lock, [&] { return c.done || ctx.Done() || c.cmds.size() < internal::kCommands; });
    if (c.done) return ErrNotRunning;
    if (ctx.Done()) return ctx.Err();
    c.cmds.push_back(cmd);
  }
  wake();
  std::unique_lock lock(c.cmu);
  c.ccv.wait(lock, [&] { return cmd->replied || c.done || ctx.Done(); });
  if (cmd->replied) return cmd->reply;
  int32_t waiting = 0;
  if (cmd->state.compare_exchange_strong(waiting, 2)) {
    return c.done ? ErrNotRunning : ctx.Err();
  }
  c.ccv.wait(lock, [&] { return cmd->replied; });
  return cmd->reply;
}

Metrics Pipeline::Metrics() const { return c_->met.snapshot(c_->clock.Now()); }

ScreenInfo Pipeline::ScreenInfo() const {
  std::lock_guard lock(c_->infoMu);
  return c_->info;
}

}  // namespace kestrova::pipeline
