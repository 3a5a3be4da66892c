#include "agent/input/windows/native.h"

#include "base/format.h"
#include "base/utf8.h"
#include "kep/keymap.h"

namespace kestrova::windows {

using x11::InputEvent;

namespace {

std::string RectText(int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  return base::Sprintf("(%d,%d)-(%d,%d)", x0, y0, x1, y1);
}

// X pointer buttons of buttons 0..4: left, right, middle, first and second extra.
constexpr uint32_t kXButton[5] = {1, 3, 2, 8, 9};

// Appends the clicks of one axis: pos and neg are the X buttons of the positive and negative
// direction.
void AppendClicks(std::vector<InputEvent>& out, int32_t clicks, uint32_t pos, uint32_t neg) {
  const uint32_t button = clicks > 0 ? pos : neg;
  for (int32_t i = 0; i < std::abs(clicks); i++) {
    out.push_back({InputEvent::Kind::kButton, button, true});
    out.push_back({InputEvent::Kind::kButton, button, false});
  }
}

// The hook model's messages and flags of the events the shield is asked about.
constexpr uint32_t kMsgKeyDown = 0x100;
constexpr uint32_t kMsgMouseMove = 0x200;
constexpr uint32_t kMsgWheel = 0x20A;
constexpr uint32_t kMsgHWheel = 0x20E;
// Presses of buttons 0..4: left, right, middle, and the extra buttons' one message.
constexpr uint32_t kMsgButtonDown[5] = {0x201, 0x204, 0x207, 0x20B, 0x20B};
constexpr uint32_t kKeyFlagInjected = 0x10;
constexpr uint32_t kMouseFlagInjected = 0x01;

// The rule's answer; a rule that throws refuses, as the hook engine does for the shield's
// fail-closed filter.
template <class Rule, class Event>
base::Error Judge(const Rule& rule, const Event& e) {
  winhook::Action a = winhook::ActionPass;
  try {
    a = rule(e);
  } catch (const std::exception& ex) {
    return base::Errorf("%w: the shield failed: %s", ErrShielded, std::string(ex.what()));
  } catch (...) {
    return base::Errorf("%w: the shield failed", ErrShielded);
  }
  if (a & winhook::ActionSwallow) return ErrShielded;
  return {};
}

}  // namespace

namespace internal {

base::Result<std::pair<int64_t, int64_t>> MovePixel(const std::array<int64_t, 4>& v,
                                                    const input::Monitor& m, uint16_t x,
                                                    uint16_t y) {
  if (m.W <= 0 || m.H <= 0) {
    return base::Fail(
        base::Errorf("%w: monitor %d is %dx%d", input::ErrBadGeometry, m.Index, m.W, m.H));
  }
  const auto [vx0, vy0, vx1, vy1] = v;
  const std::string vtext = RectText(vx0, vy0, vx1, vy1);
  if (vx1 - vx0 < 2 || vy1 - vy0 < 2) {
    return base::Fail(base::Errorf("%w: virtual desktop is %s", input::ErrBadGeometry, vtext));
  }
  const int64_t mx1 = int64_t{m.X} + m.W, my1 = int64_t{m.Y} + m.H;
  if (m.X < vx0 || m.Y < vy0 || mx1 > vx1 || my1 > vy1) {
    return base::Fail(base::Errorf("%w: monitor %d at %s is outside the virtual desktop %s",
                                   input::ErrBadGeometry, m.Index, RectText(m.X, m.Y, mx1, my1),
                                   vtext));
  }
  const auto [px, py] = input::PixelOf(m, x, y);
  const int64_t ax = (px - vx0) * 65535 / (vx1 - vx0 - 1);
  const int64_t ay = (py - vy0) * 65535 / (vy1 - vy0 - 1);
  if (ax < 0 || ax > 65535 || ay < 0 || ay > 65535) {
    return base::Fail(base::Errorf("%w: point (%d, %d) is outside the virtual desktop",
                                   input::ErrBadGeometry, ax, ay));
  }
  return std::pair{px, py};
}

base::Error CheckAccepted(size_t accepted, size_t wanted, const base::Error& system) {
  if (accepted == wanted) return {};
  if (system) {
    return base::Errorf("%w: %d of %d events accepted: %w", input::ErrNotAccepted, accepted, wanted,
                        system);
  }
  return base::Errorf("%w: %d of %d events accepted", input::ErrNotAccepted, accepted, wanted);
}

}  // namespace internal

Injector::Injector(x11::Injection& injection, Shield shield)
    : injection_(injection), shield_(std::move(shield)) {}

base::Error Injector::Dispatch(const std::vector<InputEvent>& events) {
  if (events.empty()) return {};
  auto [accepted, err] = injection_.Send(events);
  return internal::CheckAccepted(accepted, events.size(), err);
}

base::Error Injector::AskKeyboard(uint32_t message) {
  if (!shield_.Keyboard) return {};
  auto focus = injection_.Foreground();
  if (!focus) return base::Errorf("windows input: the focused window: %w", focus.error());
  winhook::KeyboardEvent e;
  e.Message = message;
  e.Flags = kKeyFlagInjected;
  e.Foreground = *focus;
  return Judge(shield_.Keyboard, e);
}

base::Error Injector::AskMouse(uint32_t message, std::optional<std::pair<int64_t, int64_t>> at) {
  if (!shield_.Mouse) return {};
  if (!at) {
    auto p = injection_.Pointer();
    if (!p) return base::Errorf("windows input: the pointer: %w", p.error());
    at = std::pair<int64_t, int64_t>{p->x, p->y};
  }
  winhook::MouseEvent e;
  e.Message = message;
  e.X = static_cast<int32_t>(at->first);
  e.Y = static_cast<int32_t>(at->second);
  e.Flags = kMouseFlagInjected;
  return Judge(shield_.Mouse, e);
}

base::Error Injector::Key(uint16_t usage, bool down, bool) {
  const auto row = kep::KeyByUsage(usage);
  if (!row) return base::Errorf("%w: %#04x", input::ErrUnknownUsage, usage);
  if (!row->linux_present) return {};
  if (down) {
    if (base::Error err = AskKeyboard(kMsgKeyDown)) return err;
  }
  return Dispatch({{InputEvent::Kind::kKey, uint32_t{row->evdev} + 8u, down}});
}

base::Error Injector::MouseButton(uint8_t button, bool down) {
  if (base::Error err = input::CheckButton(button)) return err;
  if (down) {
    if (base::Error err = AskMouse(kMsgButtonDown[button], std::nullopt)) return err;
  }
  return Dispatch({{InputEvent::Kind::kButton, kXButton[button], down}});
}

base::Error Injector::MouseMove(const input::Monitor& monitor, uint16_t x, uint16_t y) {
  auto v = injection_.VirtualScreen();
  if (!v) return base::Errorf("windows input: virtual screen: %w", v.error());
  auto p = internal::MovePixel(*v, monitor, x, y);
  if (!p) return p.error();
  InputEvent e{InputEvent::Kind::kMotion};
  e.x = static_cast<int>(p->first);
  e.y = static_cast<int>(p->second);
  if (base::Error err = AskMouse(kMsgMouseMove, *p)) return err;
  return Dispatch({e});
}

base::Error Injector::Wheel(int16_t dx, int16_t dy) {
  std::lock_guard lock(wheel_mu_);
  const int32_t sum_y = rest_y_ + dy, sum_x = rest_x_ + dx;
  const int32_t clicks_y = sum_y / 120, clicks_x = sum_x / 120;
  std::vector<InputEvent> events;
  // Positive amounts turn the wheel away from the user (up) and to the right.
  AppendClicks(events, clicks_y, 4, 5);
  AppendClicks(events, clicks_x, 7, 6);
  base::Error err;
  if (!events.empty()) err = AskMouse(clicks_y != 0 ? kMsgWheel : kMsgHWheel, std::nullopt);
  if (!err) err = Dispatch(events);
  // Amounts of a refused dispatch are dropped rather than replayed with a later turn.
  rest_y_ = sum_y - clicks_y * 120;
  rest_x_ = sum_x - clicks_x * 120;
  return err;
}

base::Error Injector::Text(std::string_view text) {
  if (base::Error err = input::CheckText(text)) return err;
  std::vector<InputEvent> events;
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    events.push_back({InputEvent::Kind::kChar, static_cast<uint32_t>(r)});
    text.remove_prefix(n);
  }
  if (events.empty()) return {};
  if (base::Error err = AskKeyboard(kMsgKeyDown)) return err;
  return Dispatch(events);
}

base::Error Injector::ReleaseAll() { return injection_.Reset(); }

namespace {
// Owns the facade the injector sends through.
class Owned final : public input::Injector {
 public:
  Owned(std::unique_ptr<x11::XTestInjection> inj, Shield shield)
      : inj_(std::move(inj)), injector_(*inj_, std::move(shield)) {}
  base::Error Key(uint16_t u, bool d, bool r) override { return injector_.Key(u, d, r); }
  base::Error MouseButton(uint8_t b, bool d) override { return injector_.MouseButton(b, d); }
  base::Error MouseMove(const input::Monitor& m, uint16_t x, uint16_t y) override {
    return injector_.MouseMove(m, x, y);
  }
  base::Error ReleaseAll() override { return injector_.ReleaseAll(); }
  base::Error Text(std::string_view t) override { return injector_.Text(t); }
  base::Error Wheel(int16_t dx, int16_t dy) override { return injector_.Wheel(dx, dy); }

 private:
  std::unique_ptr<x11::XTestInjection> inj_;
  windows::Injector injector_;
};
}  // namespace

base::Result<std::unique_ptr<input::Injector>> NewNative(Shield shield) {
  auto inj = x11::XTestInjection::Open();
  if (!inj) return base::Fail(inj.error());
  return std::unique_ptr<input::Injector>(new Owned(std::move(*inj), std::move(shield)));
}

}  // namespace kestrova::windows
