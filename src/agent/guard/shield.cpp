#include "agent/guard/shield.h"

#include <algorithm>

#include "base/format.h"

namespace kestrova::guard {

bool ValidKind(const Kind& k) { return k == kKindConsent || k == kKindPanel; }

Rect Rect::Canon() const {
  return Rect{std::min(MinX, MaxX), std::min(MinY, MaxY), std::max(MinX, MaxX),
              std::max(MinY, MaxY)};
}

std::string Rect::String() const {
  return base::Sprintf("(%d,%d)-(%d,%d)", MinX, MinY, MaxX, MaxY);
}

void InjectedInputShield::set(std::vector<ProtectedWindow> windows) {
  auto s = std::make_shared<State>();
  s->consent = std::any_of(windows.begin(), windows.end(),
                           [](const ProtectedWindow& w) { return w.kind == kKindConsent; });
  s->windows = std::move(windows);
  state_.store(std::move(s), std::memory_order_release);
}

winhook::Action InjectedInputShield::Keyboard(const winhook::KeyboardEvent& e) {
  if (!e.Injected()) return winhook::ActionPass;
  std::shared_ptr<const State> s = state_.load(std::memory_order_acquire);
  if (!s) return winhook::ActionPass;
  bool hit = false;
  if (e.Foreground != 0) {
    hit = std::any_of(s->windows.begin(), s->windows.end(),
                      [&](const ProtectedWindow& w) { return w.hwnd == e.Foreground; });
  } else {
    hit = s->consent;
  }
  if (!hit) return winhook::ActionPass;
  blocked_keyboard_.fetch_add(1, std::memory_order_relaxed);
  return winhook::ActionSwallow;
}

winhook::Action InjectedInputShield::Mouse(const winhook::MouseEvent& e) {
  if (!e.Injected()) return winhook::ActionPass;
  std::shared_ptr<const State> s = state_.load(std::memory_order_acquire);
  if (!s) return winhook::ActionPass;
  const bool hit = std::any_of(s->windows.begin(), s->windows.end(),
                               [&](const ProtectedWindow& w) { return w.rect.Contains(e.X, e.Y); });
  if (!hit) return winhook::ActionPass;
  blocked_mouse_.fetch_add(1, std::memory_order_relaxed);
  return winhook::ActionSwallow;
}

winhook::Action InjectedInputShield::locationChanged(const winhook::SystemEvent& e) const {
  if (e.Code != winhook::SystemCode::kLocationChange || e.Hwnd == 0) return winhook::ActionPass;
  std::shared_ptr<const State> s = state_.load(std::memory_order_acquire);
  if (!s) return winhook::ActionPass;
  for (const ProtectedWindow& w : s->windows) {
    if (w.hwnd == e.Hwnd) return winhook::ActionQueue;
  }
  return winhook::ActionPass;
}

winhook::Filter InjectedInputShield::Filter(std::shared_ptr<InjectedInputShield> self) {
  winhook::Filter f;
  f.Name = "guard.injected-input-shield";
  f.Keyboard = [self](const winhook::KeyboardEvent& e) { return self->Keyboard(e); };
  f.Mouse = [self](const winhook::MouseEvent& e) { return self->Mouse(e); };
  f.FailClosed = true;
  return f;
}

std::pair<uint64_t, uint64_t> InjectedInputShield::Blocked() const {
  return {blocked_keyboard_.load(std::memory_order_relaxed),
          blocked_mouse_.load(std::memory_order_relaxed)};
}

namespace {

constexpr uint32_t kVkF12 = 0x7B;

uint8_t ModifierBit(uint32_t vk) {
  switch (vk) {
    case 0x11:
    case 0xA2:
      return 0x01;  // Ctrl, left Ctrl
    case 0xA3:
      return 0x02;  // right Ctrl
    case 0x12:
    case 0xA4:
      return 0x04;  // Alt, left Alt
    case 0xA5:
      return 0x08;  // right Alt
    case 0x10:
    case 0xA0:
      return 0x10;  // Shift, left Shift
    case 0xA1:
      return 0x20;  // right Shift
    default:
      return 0;
  }
}

}  // namespace

winhook::Action EmergencyHotkey::Keyboard(const winhook::KeyboardEvent& e) {
  if (e.Injected()) return winhook::ActionPass;
  const bool up = e.Up();
  if (!up && e.VK != kVkF12) f12_down_ = false;
  if (const uint8_t bit = ModifierBit(e.VK)) {
    held_ = up ? static_cast<uint8_t>(held_ & ~bit) : static_cast<uint8_t>(held_ | bit);
    return winhook::ActionPass;
  }
  if (e.VK != kVkF12) return winhook::ActionPass;
  if (up) {
    f12_down_ = false;
    return winhook::ActionPass;
  }
  if (f12_down_) return winhook::ActionPass;  // auto-repeat
  f12_down_ = true;
  const bool chord = (held_ & 0x03) && (held_ & 0x0C) && (held_ & 0x30);
  return chord ? winhook::ActionQueue : winhook::ActionPass;
}

winhook::Action EmergencyHotkey::System(const winhook::SystemEvent& e) {
  if (winhook::InputStale(e.Code)) {
    held_ = 0;
    f12_down_ = false;
    resets_.fetch_add(1, std::memory_order_relaxed);
  }
  return winhook::ActionPass;
}

}  // namespace kestrova::guard
