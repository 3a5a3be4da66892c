#include "desktop/host/securedesktop.h"

#include <exception>
#include <utility>

namespace kestrova::host {
namespace {

int64_t monoNanos(base::Clock& c) { return c.Monotonic().count(); }

// The index of a modifier in switchInjector::held_, or -1.
int modifierSlot(uint16_t usage) {
  switch (usage) {
    case kUsageLeftControl:
      return 0;
    case kUsageRightControl:
      return 1;
    case kUsageLeftAlt:
      return 2;
    case kUsageRightAlt:
      return 3;
    default:
      return -1;
  }
}

template <class F>
bool askOr(const F& f, bool fallback) {
  if (!f) return fallback;
  try {
    return f();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

std::function<bool()> secureInput(SecureDesktop* src) {
  if (src == nullptr) return {};
  auto* installed = dynamic_cast<SecureInstalled*>(src);
  auto* available = dynamic_cast<SecureAvailable*>(src);
  if (installed == nullptr && available == nullptr) return {};
  return [installed, available] {
    if (installed != nullptr && installed->Installed()) return true;
    return available != nullptr && available->Available();
  };
}

// ---- secureSwitch

secureSwitch::secureSwitch(SecureDesktop& src, SecureAllowedFunc allowed,
                           std::function<void(bool)> onChange, base::Logger log, base::Clock& clock)
    : src(&src),
      allowed(std::move(allowed)),
      onChange(std::move(onChange)),
      log(std::move(log)),
      now(&clock) {}

bool secureSwitch::isAllowed() const { return askOr(allowed, false); }

void secureSwitch::changed(bool shown) const {
  if (!onChange) return;
  try {
    onChange(shown);
  } catch (const std::exception& e) {
    log.Error("secure desktop change handler failed", {{"err", e.what()}});
  } catch (...) {
    log.Error("secure desktop change handler failed");
  }
}

std::shared_ptr<input::Injector> secureSwitch::secureInjector() const {
  std::lock_guard l(injMu_);
  return inj_;
}

void secureSwitch::setSecureInjector(std::shared_ptr<input::Injector> inj) {
  std::shared_ptr<input::Injector> old;
  {
    std::lock_guard l(injMu_);
    old = std::exchange(inj_, std::move(inj));
  }
  // old is released here, outside the lock.
}

// ---- switchCapturer

switchCapturer::switchCapturer(std::shared_ptr<secureSwitch> sw, SecureCaptureFactory factory,
                               std::unique_ptr<capture::Capturer> primary)
    : sw_(std::move(sw)), factory_(std::move(factory)), primary_(std::move(primary)) {}

switchCapturer::~switchCapturer() {
  // A capturer dropped without Stop must not leave its injector published.
  leaveSecure();
}

base::Result<std::vector<capture::Monitor>> switchCapturer::Monitors() {
  if (primary_ != nullptr) {
    auto r = primary_->Monitors();
    if (r) {
      mons_ = *r;
      return r;
    }
    if (mons_) return *mons_;
    return r;
  }
  if (mons_) return *mons_;
  return base::Fail(capture::ErrUnavailable);
}

base::Error switchCapturer::Start(int i) {
  mon_ = i;
  if (secure_ != nullptr) return {};
  if (primary_ == nullptr) {
    if (base::Error err = rebuild(); err) return err;
  }
  if (!mons_) {
    // Only to have a list to fall back on; the start below reports its own failure.
    if (auto r = Monitors(); !r) base::IgnoreError(r.error(), "the start reports the failure");
  }
  base::Error err = primary_->Start(i);
  if (err && base::Is(err, capture::ErrDesktopSwitched) && enterSecure()) return {};
  return err;
}

base::Result<capture::FramePtr> switchCapturer::Next(const base::Context& ctx,
                                                     base::Duration timeout) {
  if (secure_ == nullptr) {
    if (primary_ == nullptr) return base::Fail(capture::ErrUnavailable);
    auto r = primary_->Next(ctx, timeout);
    if (!r && base::Is(r.error(), capture::ErrDesktopSwitched) && enterSecure()) {
      return base::Fail(capture::ErrNoChange);
    }
    return r;
  }
  auto r = secure_->Next(ctx, timeout);
  if (r || !base::Is(r.error(), capture::ErrDesktopSwitched)) return r;
  leaveSecure();
  if (base::Error err = rebuild(); err) return base::Fail(err);
  if (base::Error err = primary_->Start(mon_); err) {
    base::IgnoreError(primary_->Stop(), "the capturer that did not start is dropped");
    primary_.reset();
    return base::Fail(err);
  }
  return base::Fail(capture::ErrNoChange);
}

base::Error switchCapturer::Stop() {
  leaveSecure();
  if (primary_ == nullptr) return {};
  return primary_->Stop();
}

void switchCapturer::SetCursorSink(capture::CursorSink sink) {
  sink_ = std::move(sink);
  giveSink();
}

capture::Capabilities switchCapturer::Capabilities() {
  if (secure_ != nullptr || primary_ == nullptr) return {};
  if (auto* rep = dynamic_cast<capture::CapabilityReporter*>(primary_.get())) {
    return rep->Capabilities();
  }
  return {};
}

void switchCapturer::giveSink() {
  if (primary_ == nullptr || !sink_) return;
  if (auto* cs = dynamic_cast<capture::CursorSource*>(primary_.get())) cs->SetCursorSink(sink_);
}

base::Error switchCapturer::rebuild() {
  if (!factory_) return capture::ErrUnavailable;
  auto r = factory_();
  if (!r) return r.error();
  if (*r == nullptr) return capture::ErrUnavailable;
  primary_ = std::move(*r);
  giveSink();
  return {};
}

bool switchCapturer::enterSecure() {
  secureSwitch& sw = *sw_;
  if (!sw.isAllowed()) return false;
  if (monoNanos(*sw.now) < sw.retryAt.load()) return false;

  // The lookup reads a copy, so the secure capturer may ask it from any task.
  auto mons = std::make_shared<const std::vector<capture::Monitor>>(
      mons_.value_or(std::vector<capture::Monitor>{}));
  MonitorRectFunc rectOf = [mons](int i) -> std::optional<capture::Rect> {
    for (const capture::Monitor& m : *mons) {
      if (m.Index == i) return capture::Rect{m.X, m.Y, m.X + m.W, m.Y + m.H};
    }
    return std::nullopt;
  };
  base::Result<SecurePair> opened = [&]() -> base::Result<SecurePair> {
    try {
      // The path asks before every frame; a guard that throws must not reach it.
      return sw.src->Open([sw = sw_] { return sw->isAllowed(); }, rectOf);
    } catch (...) {
      return base::Fail(base::Error::New("secure desktop path failed"));
    }
  }();
  if (opened && (opened->Capturer == nullptr || opened->Injector == nullptr)) {
    opened = base::Fail(capture::ErrUnavailable);
  }
  if (!opened) {
    // No debug level in the log; this is routine while no service runs, so it stays at info.
    sw.log.Info("secure desktop path unavailable", {{"err", opened.error()}});
    return false;
  }
  std::unique_ptr<capture::Capturer> sec = std::move(opened->Capturer);
  if (base::Error err = sec->Start(mon_); err) {
    sw.log.Warn("secure desktop helper did not start", {{"err", err}});
    sw.retryAt.store(monoNanos(*sw.now) + base::Duration(kSecureRetryAfter).count());
    base::IgnoreError(sec->Stop(), "ends what the failed start may have begun");
    return false;
  }
  if (primary_ != nullptr) {
    base::IgnoreError(primary_->Stop(), "the desktop capturer is dropped while on the secure path");
    primary_.reset();
  }
  secure_ = std::move(sec);
  if (sink_) sink_(capture::CursorState{}, capture::Rect{});
  sw.setSecureInjector(std::shared_ptr<input::Injector>(std::move(opened->Injector)));
  sw.changed(true);
  return true;
}

void switchCapturer::leaveSecure() {
  if (secure_ == nullptr) return;
  sw_->setSecureInjector(nullptr);
  base::IgnoreError(secure_->Stop(), "the secure episode is over either way");
  secure_.reset();
  sw_->changed(false);
}

SecureCaptureFactory switchCaptureFactory(std::shared_ptr<secureSwitch> sw,
                                          SecureCaptureFactory factory) {
  return [sw = std::move(sw),
          factory = std::move(factory)]() -> base::Result<std::unique_ptr<capture::Capturer>> {
    if (!factory) return base::Fail(capture::ErrUnavailable);
    auto r = factory();
    if (!r) return r;
    if (*r == nullptr) return base::Fail(capture::ErrUnavailable);
    return std::unique_ptr<capture::Capturer>(
        std::make_unique<switchCapturer>(sw, factory, std::move(*r)));
  };
}

// ---- switchInjector

switchInjector::switchInjector(std::shared_ptr<secureSwitch> sw, input::Injector& primary)
    : sw_(std::move(sw)), primary_(&primary) {}

std::shared_ptr<input::Injector> switchInjector::target() const {
  auto inj = sw_->secureInjector();
  if (inj == nullptr || !sw_->isAllowed()) return nullptr;
  return inj;
}

base::Error switchInjector::Key(uint16_t usage, bool down, bool repeat) {
  bool chord = false;
  {
    std::lock_guard l(mu_);
    if (int slot = modifierSlot(usage); slot >= 0) {
      held_[slot] = down;
    } else if (usage == kUsageDelete) {
      if (down) {
        chord = !repeat && (held_[0] || held_[1]) && (held_[2] || held_[3]);
      } else if (sasDelete_) {
        sasDelete_ = false;
        return {};
      }
    }
  }
  // allowed is asked outside the lock: it reads the controller's state.
  if (chord && sw_->isAllowed()) {
    base::Error err;
    try {
      err = sw_->src->SAS();
    } catch (...) {
      err = base::Error::New("secure attention request failed");
    }
    if (!err) {
      std::lock_guard l(mu_);
      sasDelete_ = true;
      return {};
    }
    sw_->log.Info("Ctrl+Alt+Del not available", {{"err", err}});
  }
  if (auto inj = target()) return inj->Key(usage, down, repeat);
  return primary_->Key(usage, down, repeat);
}

base::Error switchInjector::MouseButton(uint8_t button, bool down) {
  if (auto inj = target()) return inj->MouseButton(button, down);
  return primary_->MouseButton(button, down);
}

base::Error switchInjector::MouseMove(const input::Monitor& monitor, uint16_t x, uint16_t y) {
  if (auto inj = target()) return inj->MouseMove(monitor, x, y);
  return primary_->MouseMove(monitor, x, y);
}

base::Error switchInjector::Text(std::string_view text) {
  if (auto inj = target()) return inj->Text(text);
  return primary_->Text(text);
}

base::Error switchInjector::Wheel(int16_t dx, int16_t dy) {
  if (auto inj = target()) return inj->Wheel(dx, dy);
  return primary_->Wheel(dx, dy);
}

base::Error switchInjector::ReleaseAll() {
  {
    std::lock_guard l(mu_);
    for (bool& h : held_) h = false;
    sasDelete_ = false;
  }
  base::Error secErr;
  if (auto inj = sw_->secureInjector()) secErr = inj->ReleaseAll();
  base::Error primErr = primary_->ReleaseAll();
  return base::Join({primErr, secErr});
}

// ---- promptCounter

base::Error promptCounter::Open(const consent::Prompt& p) {
  n_.fetch_add(1);
  base::Error err = inner_->Open(p);
  if (err) n_.fetch_sub(1);
  return err;
}

void promptCounter::Close(const consent::PromptID& id) {
  inner_->Close(id);
  n_.fetch_sub(1);
}

// ---- secureAllowed

bool secureAllowed(const SecureAllowedSources& s) {
  if (!askOr(s.HostExists, false)) return false;
  // No pause source: the panel cannot pause. One that throws counts as paused.
  if (s.InputPaused) {
    try {
      if (s.InputPaused()) return false;
    } catch (...) {
      return false;
    }
  }
  if (s.Prompts == nullptr || s.Prompts->Count() != 0) return false;
  if (!askOr(s.InputControlActive, false)) return false;
  if (!s.Suspension) return false;
  try {
    const consent::SuspendState st = s.Suspension();
    return !st.Suspended || st.Reason == kep::SuspendSecureDesktop ||
           st.Reason == kep::SuspendSecureApproval;
  } catch (...) {
    return false;
  }
}

SecureAllowedSources secureAllowedSources(std::function<consent::Engine*()> engine,
                                          std::function<bool()> inputPaused,
                                          const promptCounter& prompts) {
  SecureAllowedSources s;
  s.HostExists = [engine] { return engine && engine() != nullptr; };
  s.InputPaused = std::move(inputPaused);
  s.Prompts = &prompts;
  s.InputControlActive = [engine] {
    consent::Engine* e = engine ? engine() : nullptr;
    return e != nullptr && e->InputControlActive();
  };
  s.Suspension = [engine] {
    consent::Engine* e = engine ? engine() : nullptr;
    // Without an engine nothing can be granted; report a suspension so the answer is "no".
    if (e == nullptr) return consent::SuspendState{true, kep::SuspendHostPaused};
    return e->Suspension();
  };
  return s;
}

}  // namespace kestrova::host
