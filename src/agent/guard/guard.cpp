#include "agent/guard/guard.h"

#include <vector>

#include "agent/guard/guard_internal.h"
#include "base/format.h"
#include "base/signal.h"
#include "base/task.h"

namespace kestrova::guard {

namespace {

constexpr base::Duration kDefaultInterval = base::milliseconds(50);

// What the hook engine's threads reach: the rules, the emergency queue and the tracker's
// wake-ups. Shared with the registered filters, which may outlive the guard for a moment on
// the engine's side.
struct Shared {
  std::shared_ptr<InjectedInputShield> shield = std::make_shared<InjectedInputShield>();
  std::shared_ptr<EmergencyHotkey> hotkey = std::make_shared<EmergencyHotkey>();
  base::Queue<EmergencyEvent> emergency{1};
  std::atomic<uint64_t> emergency_n{0};
  base::Clock* clock = nullptr;
  // Why the tracker was woken; the signal folds any number of wake-ups into one.
  std::atomic<bool> kicked{false};
  std::atomic<bool> ticked{false};
  std::atomic<bool> hooks_done{false};
  base::Signal wake;
};

// Re-arms itself after every tick until stopped; a tick running while Stop is called cannot
// re-arm it afterwards.
struct Ticker {
  std::mutex mu;
  bool stopped = false;
  base::TimerPtr timer;

  static std::shared_ptr<Ticker> Start(base::Clock& clock, base::Duration every,
                                       std::shared_ptr<Shared> sh) {
    auto t = std::make_shared<Ticker>();
    std::weak_ptr<Ticker> weak = t;
    std::lock_guard lock(t->mu);
    t->timer = clock.AfterFunc(every, [weak, sh, every] {
      std::shared_ptr<Ticker> self = weak.lock();
      if (!self) return;
      std::lock_guard l(self->mu);
      if (self->stopped) return;
      sh->ticked.store(true);
      sh->wake.Notify();
      self->timer->Reset(every);
    });
    return t;
  }
  void Stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (timer) timer->Stop();
  }
};

}  // namespace

struct GuardState : std::enable_shared_from_this<GuardState> {
  WindowAPI* api = nullptr;
  std::unique_ptr<WindowAPI> owned_api;
  RectSink* sink = nullptr;
  FilterRegistry* hooks = nullptr;
  base::Duration interval{};
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  base::Queue<base::Error> errs{1};
  std::vector<winhook::RemoveFunc> removers;  // in registration order
  std::atomic<bool> hooks_stopped{false};

  mutable std::mutex mu;
  std::map<Handle, std::shared_ptr<Protection>> prot;  // guarded by mu
  bool closed = false;                                 // guarded by mu

  base::Context ctx;  // the tracker's
  base::CancelFunc cancel;
  base::Context done;
  base::CancelFunc set_done;
  std::shared_ptr<Ticker> ticker;
  base::OnDoneGuard hooks_watch;
  // Last: destroyed (joining the tracker) before anything it touches.
  std::unique_ptr<base::TaskGroup> tasks;

  void publishLocked() {
    std::vector<ProtectedWindow> list;
    list.reserve(prot.size());
    for (const auto& [h, p] : prot) list.push_back(ProtectedWindow{h, p->kind_, p->rect_});
    sh->shield->set(std::move(list));
  }

  void endLocked(Protection& p) {
    if (p.ended_) return;
    p.ended_ = true;
    auto it = prot.find(p.hwnd_);
    if (it != prot.end() && it->second.get() == &p) prot.erase(it);
    if (sink) sink->RemoveRect(p.hwnd_);
    publishLocked();
    p.set_done_();
  }

  void removeFilters() {
    for (auto& r : removers) r();
    removers.clear();
  }

  void poll() {
    std::vector<std::shared_ptr<Protection>> list;
    {
      std::lock_guard lock(mu);
      for (const auto& [h, p] : prot) list.push_back(p);
    }
    if (list.empty()) return;
    struct Sample {
      std::shared_ptr<Protection> p;
      bool alive = false;
      base::Result<Rect> rect = base::Fail(base::Error());
    };
    std::vector<Sample> samples;
    samples.reserve(list.size());
    for (auto& p : list) {
      Sample s{p};
      s.alive = api->isWindow(p->hwnd_);
      if (s.alive) s.rect = api->frameBounds(p->hwnd_);
      samples.push_back(std::move(s));
    }
    std::lock_guard lock(mu);
    bool changed = false;
    for (Sample& s : samples) {
      Protection& p = *s.p;
      if (p.ended_) continue;
      if (!s.alive) {
        endLocked(p);
        continue;
      }
      // A failed or empty measurement keeps the last good rectangle in force.
      if (!s.rect || s.rect->Empty() || *s.rect == p.rect_) continue;
      p.rect_ = *s.rect;
      if (sink) sink->SetRect(p.hwnd_, p.kind_, p.rect_);
      changed = true;
    }
    if (changed) publishLocked();
  }

  base::Error stoppedError() const {
    base::Error cause = hooks->Err();
    if (!cause) cause = base::Error::New("stopped without error");
    return base::Errorf("%w: %w", ErrHooksStopped, cause);
  }

  void onHooksStopped() {
    hooks_stopped.store(true);
    // A second engine error is not queued.
    (void)errs.TrySend(stoppedError());  // not an error: a full queue already holds one
  }

  void shutdown() {
    {
      std::lock_guard lock(mu);
      closed = true;
      std::vector<std::shared_ptr<Protection>> all;
      for (const auto& [h, p] : prot) all.push_back(p);
      for (auto& p : all) endLocked(*p);
    }
    removeFilters();
  }

  void track() {
    bool hooks_seen = false;
    for (;;) {
      (void)sh->wake.Wait(ctx);  // not an error: every reason to wake is read from the flags below
      if (!hooks_seen && sh->hooks_done.load()) {
        hooks_seen = true;
        onHooksStopped();
      }
      if (ctx.Done()) break;
      const bool tick = sh->ticked.exchange(false);
      const bool kick = sh->kicked.exchange(false);
      if (tick || kick) poll();
    }
    shutdown();
    ticker->Stop();
    hooks_watch.Stop();
    sh->emergency.Close();
    errs.Close();
    set_done();
  }
};

Protection::Protection(std::weak_ptr<GuardState> g, Handle hwnd, guard::Kind kind, guard::Rect rect)
    : g_(std::move(g)), hwnd_(hwnd), kind_(std::move(kind)), rect_(rect) {
  std::tie(done_, set_done_) = base::WithCancel(base::Context::Background());
}

Rect Protection::Rect() const {
  std::shared_ptr<GuardState> g = g_.lock();
  if (!g) return rect_;  // the guard is gone: nobody writes it any more
  std::lock_guard lock(g->mu);
  return rect_;
}

void Protection::Close() {
  std::shared_ptr<GuardState> g = g_.lock();
  if (!g) return;  // the guard's shutdown already ended it
  std::lock_guard lock(g->mu);
  g->endLocked(*this);
}

base::Result<std::unique_ptr<Guard>> Guard::New(const base::Context& ctx, Config cfg) {
  if (cfg.Hooks == nullptr) return base::Fail(ErrNoHooks);
  if (base::Error err = ctx.Err()) return base::Fail(base::Errorf("guard: %w", err));
  auto s = std::make_shared<GuardState>();
  s->hooks = cfg.Hooks;
  s->sink = cfg.Sink;
  s->interval = cfg.Interval > base::Duration::zero() ? cfg.Interval : kDefaultInterval;
  s->sh->clock = cfg.Clock != nullptr ? cfg.Clock : &base::SystemClock();
  if (cfg.Windows != nullptr) {
    s->api = cfg.Windows;
  } else {
    auto w = OpenX11Windows(cfg.ChildWindows);
    if (!w) return base::Fail(base::Errorf("guard: %w", w.error()));
    s->owned_api = std::move(*w);
    s->api = s->owned_api.get();
  }
  std::shared_ptr<Shared> sh = s->sh;
  sh->shield->set({});

  auto shield = s->hooks->Add(InjectedInputShield::Filter(sh->shield));
  if (!shield) {
    return base::Fail(base::Errorf("guard: register input shield: %w", shield.error()));
  }
  s->removers.push_back(*shield);

  winhook::Filter hot;
  hot.Name = "guard.emergency-hotkey";
  hot.Keyboard = [sh](const winhook::KeyboardEvent& e) { return sh->hotkey->Keyboard(e); };
  hot.System = [sh](const winhook::SystemEvent& e) { return sh->hotkey->System(e); };
  hot.Deliver = [sh](const winhook::Event& e) {
    if (e.kind != winhook::Kind::kKeyboard) return;
    sh->emergency_n.fetch_add(1);
    // A press still pending absorbs this one; it was counted.
    // not an error: a full queue already holds one
    (void)sh->emergency.TrySend(EmergencyEvent{sh->clock->Now()});
  };
  hot.FailClosed = true;
  auto hotkey = s->hooks->Add(std::move(hot));
  if (!hotkey) {
    s->removeFilters();
    return base::Fail(base::Errorf("guard: register emergency hotkey: %w", hotkey.error()));
  }
  s->removers.push_back(*hotkey);

  winhook::Filter tracker;
  tracker.Name = "guard.window-tracker";
  tracker.System = [sh](const winhook::SystemEvent& e) { return sh->shield->locationChanged(e); };
  tracker.Deliver = [sh](const winhook::Event&) {
    sh->kicked.store(true);
    sh->wake.Notify();
  };
  tracker.FailClosed = true;
  auto track = s->hooks->Add(std::move(tracker));
  if (!track) {
    // Newest first.
    s->removers[1]();
    s->removers[0]();
    s->removers.clear();
    return base::Fail(base::Errorf("guard: register window tracker: %w", track.error()));
  }
  s->removers.push_back(*track);

  if (s->hooks->Done().Done()) {
    s->removeFilters();
    return base::Fail(s->stoppedError());
  }

  std::tie(s->ctx, s->cancel) = base::WithCancel(ctx);
  std::tie(s->done, s->set_done) = base::WithCancel(base::Context::Background());
  s->ticker = Ticker::Start(*sh->clock, s->interval, sh);
  s->hooks_watch = base::OnDoneGuard(s->hooks->Done(), [sh] {
    sh->hooks_done.store(true);
    sh->wake.Notify();
  });
  s->tasks = std::make_unique<base::TaskGroup>();
  GuardState* raw = s.get();
  s->tasks->Go([raw](const base::Context&) {
    raw->track();
    return base::Error();
  });
  return std::make_unique<Guard>(std::move(s));
}

Guard::Guard(std::shared_ptr<GuardState> s) : s_(std::move(s)) {}

Guard::~Guard() {
  Close();
  base::IgnoreError(s_->tasks->Wait(), "the tracker never fails");
}

base::Result<std::shared_ptr<Protection>> Guard::Protect(Handle hwnd, const Kind& kind) {
  if (hwnd == 0) return base::Fail(ErrZeroWindow);
  if (!ValidKind(kind)) return base::Fail(base::Errorf("%w: %q", ErrUnknownKind, kind));
  auto check = [&]() -> base::Error {
    if (s_->closed) return ErrClosed;
    if (s_->prot.count(hwnd) != 0) return base::Errorf("%w: %#x", ErrAlreadyProtected, hwnd);
    return base::Error();
  };
  {
    std::lock_guard lock(s_->mu);
    if (base::Error err = check()) return base::Fail(err);
  }
  if (!s_->api->isWindow(hwnd) || !s_->api->ownTopLevel(hwnd)) {
    return base::Fail(base::Errorf("%w: %#x", ErrNotOwnTopLevel, hwnd));
  }
  base::Result<Rect> r = s_->api->frameBounds(hwnd);
  if (!r) return base::Fail(base::Errorf("guard: protect %#x: %w", hwnd, r.error()));
  if (r->Empty()) {
    return base::Fail(
        base::Errorf("guard: protect %#x: empty window rectangle %v", hwnd, r->String()));
  }
  std::lock_guard lock(s_->mu);
  if (base::Error err = check()) return base::Fail(err);
  auto p = std::make_shared<Protection>(s_, hwnd, kind, *r);
  s_->prot[hwnd] = p;
  if (s_->sink) s_->sink->SetRect(hwnd, kind, *r);
  s_->publishLocked();
  return p;
}

base::Queue<EmergencyEvent>& Guard::Emergency() { return s_->sh->emergency; }

base::Queue<base::Error>& Guard::Errors() { return s_->errs; }

Stats Guard::Stats() const {
  guard::Stats st;
  std::tie(st.BlockedKeyboard, st.BlockedMouse) = s_->sh->shield->Blocked();
  st.Emergency = s_->sh->emergency_n.load();
  st.HotkeyResets = s_->sh->hotkey->Resets();
  {
    std::lock_guard lock(s_->mu);
    st.Protected = static_cast<int64_t>(s_->prot.size());
  }
  st.HooksStopped = s_->hooks_stopped.load();
  return st;
}

InjectedInputShield& Guard::Shield() { return *s_->sh->shield; }

void Guard::Close() {
  s_->cancel();
  s_->done.Wait();
}

const base::Context& Guard::Done() const { return s_->done; }

std::string String(AffinityResult r) {
  switch (r) {
    case AffinityResult::kAffinityFailed:
      return "failed";
    case AffinityResult::kAffinityExcluded:
      return "excluded";
    case AffinityResult::kAffinityMonitor:
      return "monitor";
    case AffinityResult::kAffinityUnsupported:
      return "unsupported";
  }
  return base::Sprintf("AffinityResult(%d)", static_cast<int>(r));
}

std::pair<AffinityResult, base::Error> ExcludeFromCapture(Handle hwnd) {
  if (hwnd == 0) return {AffinityResult::kAffinityFailed, ErrZeroWindow};
  return {AffinityResult::kAffinityUnsupported, base::Error()};
}

namespace internal {

std::pair<AffinityResult, base::Error> excludeFromCapture(AffinityAPI& api, Handle hwnd) {
  if (hwnd == 0) return {AffinityResult::kAffinityFailed, ErrZeroWindow};
  const uint32_t build = api.build();
  base::Error kept;
  if (build >= kBuildExcludeFromCapture) {
    base::Error err = applyAffinity(api, hwnd, kWdaExcludeFromCapture);
    if (!err) return {AffinityResult::kAffinityExcluded, base::Error()};
    kept = err;
  } else {
    kept = base::Errorf("WDA_EXCLUDEFROMCAPTURE needs build %d, have %d", kBuildExcludeFromCapture,
                        build);
  }
  base::Error mon = applyAffinity(api, hwnd, kWdaMonitor);
  if (!mon) return {AffinityResult::kAffinityMonitor, base::Error()};
  return {AffinityResult::kAffinityFailed,
          base::Errorf("guard: exclude window from capture: %w", base::Join({kept, mon}))};
}

base::Error applyAffinity(AffinityAPI& api, Handle hwnd, uint32_t value) {
  if (base::Error err = api.set(hwnd, value)) {
    return base::Errorf("SetWindowDisplayAffinity(%#x): %w", value, err);
  }
  base::Result<uint32_t> got = api.get(hwnd);
  if (!got) return base::Errorf("GetWindowDisplayAffinity after %#x: %w", value, got.error());
  if (*got != value) return base::Errorf("display affinity read back %#x, want %#x", *got, value);
  return base::Error();
}

}  // namespace internal

}  // namespace kestrova::guard
