#include "desktop/keyhook/keyhook.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "kep/keymap.h"

namespace kestrova::keyhook {

namespace {

constexpr uint32_t kFlagExtended = 0x01;
constexpr uint32_t kFlagAlt = 0x20;
constexpr uint32_t kVkTab = 0x09, kVkEscape = 0x1B, kVkPrint = 0x2C, kVkDelete = 0x2E, kVkL = 0x4C,
                   kVkLWin = 0x5B, kVkRWin = 0x5C, kVkDecimal = 0x6E;

constexpr winhook::Action kPass = 0;
constexpr winhook::Action kCopy = winhook::ActionQueue;
constexpr winhook::Action kKeep = winhook::ActionSwallow | winhook::ActionQueue;

bool StaleSystemCode(winhook::SystemCode c) {
  const auto v = static_cast<uint8_t>(c);
  return v >= 1 && v <= 4;
}

// The Delete of Ctrl+Alt+Del: never taken from the local system.
bool SecureAttention(const internal::decider& d, const winhook::KeyboardEvent& ev) {
  return !ev.Up() && (ev.VK == kVkDelete || ev.VK == kVkDecimal) && d.ctrlHeld() &&
         (d.altHeld() || (ev.Flags & kFlagAlt) != 0);
}

}  // namespace

std::string KeyPayload::ToJSON() const {
  return "{\"usage\":" + std::to_string(usage) + ",\"down\":" + (down ? "true" : "false") + "}";
}

namespace internal {

uint8_t modifierBit(uint32_t vk) {
  switch (vk) {
    case 0x11:
    case 0xA2:
      return kLCtrl;
    case 0xA3:
      return kRCtrl;
    case 0x12:
    case 0xA4:
      return kLAlt;
    case 0xA5:
      return kRAlt;
    case 0x5B:
      return kLWin;
    case 0x5C:
      return kRWin;
    case 0x10:
    case 0xA0:
      return kLShift;
    case 0xA1:
      return kRShift;
    default:
      return 0;
  }
}

winhook::Action decider::decide(const winhook::KeyboardEvent& ev, bool active) {
  if (ev.Injected() || ev.VK > 0xFF) return kPass;
  const uint32_t vk = ev.VK;
  const uint8_t bit = modifierBit(vk);
  if (bit != 0) {
    if (ev.Up()) {
      held &= static_cast<uint8_t>(~bit);
    } else {
      held |= bit;
    }
  }
  if (ev.Up()) {
    if (captured[vk]) {
      captured[vk] = false;
      return kKeep;
    }
    return kPass;
  }
  if (SecureAttention(*this, ev)) return kPass;
  if (vk == kVkL && winCaptured()) return kCopy;
  if (captured[vk]) return kKeep;
  if (!active) return kPass;
  const bool alt = altHeld() || (ev.Flags & kFlagAlt) != 0;
  bool take = false;
  if (vk == kVkLWin || vk == kVkRWin) {
    take = true;
  } else if (vk == kVkTab && alt) {
    take = true;
  } else if (vk == kVkEscape && (alt || (ctrlHeld() && !shiftHeld()))) {
    take = true;
  } else if (vk == kVkPrint) {
    take = true;
  } else if (winCaptured()) {
    take = bit == 0;
  }
  if (!take) return kPass;
  captured[vk] = true;
  return kKeep;
}

void decider::reset() {
  held = 0;
  captured.fill(false);
}

uint16_t usageOf(const winhook::KeyboardEvent& ev) {
  if (ev.ScanCode > 0xFF) return 0;
  auto u =
      kep::UsageByWinScancode(static_cast<uint8_t>(ev.ScanCode), (ev.Flags & kFlagExtended) != 0);
  return u.value_or(0);
}

}  // namespace internal

Controller::Controller(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

winhook::Filter Controller::Filter() {
  winhook::Filter f;
  f.Name = std::string(kFilterName);
  f.Keyboard = [this](const winhook::KeyboardEvent& ev) { return keyboard(ev); };
  f.System = [this](const winhook::SystemEvent& ev) { return system(ev); };
  f.Deliver = [this](const winhook::Event& ev) { deliver(ev); };
  f.FailClosed = false;
  return f;
}

winhook::Filter Controller::ForwardFilter() {
  winhook::Filter f;
  f.Name = std::string(kForwardFilterName);
  f.Keyboard = [this](const winhook::KeyboardEvent& ev) { return forwardKeyboard(ev); };
  f.Deliver = [this](const winhook::Event& ev) { forwardDeliver(ev); };
  f.FailClosed = false;
  return f;
}

winhook::Action Controller::keyboard(const winhook::KeyboardEvent& ev) {
  const winhook::Handle s = session_.load();
  const bool active = enabled_.load() && s != 0 && ev.Foreground == s;
  last_sas_ = !ev.Injected() && ev.VK <= 0xFF && SecureAttention(d_, ev);
  last_ = d_.decide(ev, active);
  return last_;
}

winhook::Action Controller::system(const winhook::SystemEvent& ev) {
  if (!StaleSystemCode(ev.Code)) return kPass;
  d_.reset();
  return kCopy;
}

void Controller::deliver(const winhook::Event& ev) {
  if (ev.kind == winhook::Kind::kKeyboard) {
    const auto& k = ev.Keyboard;
    if (k.VK == kVkL) {
      if (!k.Up()) releaseNow();
      return;
    }
    const uint16_t usage = internal::usageOf(k);
    if (usage == 0) return;
    keyNow(usage, !k.Up());
    return;
  }
  if (ev.kind == winhook::Kind::kSystem && StaleSystemCode(ev.System.Code)) releaseNow();
}

winhook::Action Controller::forwardKeyboard(const winhook::KeyboardEvent& ev) {
  // The secure attention keys are dropped whole: their releases too.
  if (ev.VK <= 0xFF) {
    if (last_sas_) {
      sas_down_[ev.VK] = true;
      return kPass;
    }
    if (ev.Up() && sas_down_[ev.VK]) {
      sas_down_[ev.VK] = false;
      return kPass;
    }
  }
  if (!forward_.load() || last_ != kPass || ev.Injected()) return kPass;
  const winhook::Handle s = session_.load();
  if (!enabled_.load() || s == 0 || ev.Foreground != s) return kPass;
  return kCopy;
}

void Controller::forwardDeliver(const winhook::Event& ev) {
  if (ev.kind != winhook::Kind::kKeyboard) return;
  const uint16_t usage = internal::usageOf(ev.Keyboard);
  if (usage != 0) keyNow(usage, !ev.Keyboard.Up());
}

void Controller::keyNow(uint16_t usage, bool down) {
  if (!sink_) return;
  try {
    sink_->Key(usage, down);
  } catch (...) {
    sink_panics_.fetch_add(1);
  }
}

void Controller::releaseNow() {
  if (!sink_) return;
  try {
    sink_->ReleaseAll();
  } catch (...) {
    sink_panics_.fetch_add(1);
  }
}

void Controller::changed() {
  if (!watcher_) return;
  try {
    watcher_();
  } catch (...) {
    // The watcher follows the state on its next call; the change itself stands.
  }
}

void Controller::SetEnabled(bool on) {
  enabled_.store(on);
  if (!on) releaseNow();
  changed();
}

void Controller::SetSessionWindow(winhook::Handle h) {
  session_.store(h);
  releaseNow();
  changed();
}

void Controller::FocusLost() { releaseNow(); }

void Controller::Release() { releaseNow(); }

base::Result<winhook::RemoveFunc> Attach(winhook::FilterRegistry* registrar,
                                         std::shared_ptr<Controller> controller) {
  if (registrar == nullptr || !controller) return base::Fail(ErrAttachArgs);
  auto remove = registrar->Add(controller->Filter());
  if (!remove) return base::Fail(base::Errorf("keyhook: attach filter: %w", remove.error()));
  auto remove_fwd = registrar->Add(controller->ForwardFilter());
  if (!remove_fwd) {
    (*remove)();
    return base::Fail(base::Errorf("keyhook: attach filter: %w", remove_fwd.error()));
  }
  // The filters call into the controller: it lives as long as they are registered.
  return winhook::RemoveFunc(
      [r1 = std::move(*remove), r2 = std::move(*remove_fwd), keep = std::move(controller)] {
        r2();
        r1();
      });
}

webview::Service Service::PageService() {
  webview::Service s;
  s.name = std::string(kServiceName);
  s.methods.emplace_back(
      "SetEnabled",
      [ctl = ctl_](const webview::CallContext&,
                   std::string_view args) -> base::Result<std::string> {
        auto v = base::ParseJSON(args);
        if (!v || v->kind != base::JSONKind::kArray || v->items.size() != 1 ||
            v->items[0].kind != base::JSONKind::kBool) {
          return base::Fail(base::Error::New("keyhook: SetEnabled: want one bool"));
        }
        ctl->SetEnabled(v->items[0].boolean);
        return std::string("null");
      });
  return s;
}

Tracker::Tracker(std::shared_ptr<keyhook::Controller> ctl, std::shared_ptr<Lifecycle> life)
    : ctl_(std::move(ctl)), life_(std::move(life)) {}

base::Error Tracker::Opened(std::shared_ptr<Window> w) {
  if (!w) return ErrNilWindow;
  bool start = false;
  {
    std::lock_guard l(mu_);
    open_.insert(w);
    if (!started_) {
      started_ = true;
      start = true;
    }
  }
  if (!start || !life_) return {};
  base::Error err = life_->Start();
  if (err) {
    std::lock_guard l(mu_);
    started_ = false;
  }
  return err;
}

void Tracker::Focused(const std::shared_ptr<Window>& w) {
  if (!w) return;
  {
    std::lock_guard l(mu_);
    if (open_.count(w) == 0) return;
    focused_ = w;
  }
  if (ctl_) ctl_->SetSessionWindow(w->HWND());
}

void Tracker::FocusLost(const std::shared_ptr<Window>& w) {
  {
    std::lock_guard l(mu_);
    if (!w || focused_ != w) return;
  }
  if (ctl_) ctl_->SetSessionWindow(0);
  std::lock_guard l(mu_);
  if (focused_ == w) focused_.reset();
}

void Tracker::Closed(const std::shared_ptr<Window>& w) {
  if (!w) return;
  FocusLost(w);
  bool stop = false;
  {
    std::lock_guard l(mu_);
    open_.erase(w);
    if (open_.empty() && started_) {
      started_ = false;
      stop = true;
    }
  }
  if (!stop) return;
  if (ctl_) ctl_->SetEnabled(false);
  if (life_) life_->Stop();
}

base::Result<std::shared_ptr<keyhook::Service>> Tracker::Service() const {
  if (!ctl_) return base::Fail(ErrNilController);
  return std::make_shared<keyhook::Service>(ctl_);
}

std::shared_ptr<Window> Tracker::FocusedWindow() const {
  std::lock_guard l(mu_);
  return focused_;
}

void trackerSink::Key(uint16_t usage, bool down) {
  auto t = tracker_.lock();
  if (!t) return;
  if (auto w = t->FocusedWindow()) w->Emit(kEventKey, KeyPayload{usage, down}.ToJSON());
}

void trackerSink::ReleaseAll() {
  auto t = tracker_.lock();
  if (!t) return;
  if (auto w = t->FocusedWindow()) w->Emit(kEventReleaseAll, "null");
}

}  // namespace kestrova::keyhook
