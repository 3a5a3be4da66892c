#include "agent/input/input.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::input {

const base::Error ErrUnknownUsage = base::Error::New("input: unknown HID usage");
const base::Error ErrUnknownButton = base::Error::New("input: unknown mouse button");
const base::Error ErrBadGeometry = base::Error::New("input: bad monitor geometry");
const base::Error ErrTextTooLong = base::Error::New("input: text too long");
const base::Error ErrTextEncoding = base::Error::New("input: text is not valid UTF-8");
const base::Error ErrNotAccepted =
    base::Error::New("input: events were not accepted by the system");
const base::Error ErrNoTouch = base::Error::New("input: the injector has no touch screen");
const base::Error ErrNoSystemActions =
    base::Error::New("input: the injector has no system actions");

base::Error CheckText(std::string_view text) {
  if (text.size() > kMaxTextBytes) {
    return base::Errorf("%w: %d bytes, limit %d", ErrTextTooLong, text.size(), kMaxTextBytes);
  }
  if (!base::ValidUTF8(text)) return base::Errorf("%w: %d bytes", ErrTextEncoding, text.size());
  return {};
}

base::Error CheckButton(uint8_t button) {
  if (button > 4) return base::Errorf("%w: %d", ErrUnknownButton, button);
  return {};
}

std::pair<int64_t, int64_t> PixelOf(const Monitor& m, uint16_t x, uint16_t y) {
  int64_t px = m.X, py = m.Y;
  if (m.W > 0) px += static_cast<int64_t>(x) * (m.W - 1) / 65535;
  if (m.H > 0) py += static_cast<int64_t>(y) * (m.H - 1) / 65535;
  return {px, py};
}

namespace {

bool IsModifier(uint16_t usage) { return usage >= 0xE0 && usage <= 0xE7; }

// Keys of m ordered by press number, newest first, filtered by keep.
template <class K, class V, class Seq, class Keep>
std::vector<K> NewestFirst(const std::map<K, V>& m, Seq seq, Keep keep) {
  std::vector<std::pair<uint64_t, K>> v;
  for (const auto& [k, val] : m) {
    if (keep(k)) v.emplace_back(seq(val), k);
  }
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<K> out;
  out.reserve(v.size());
  for (const auto& p : v) out.push_back(p.second);
  return out;
}

}  // namespace

base::Error Tracker::Key(uint16_t usage, bool down, bool repeat) {
  std::lock_guard lock(mu_);
  if (down) {
    if (base::Error err = inner_.Key(usage, true, repeat)) return err;
    keys_[usage] = ++seq_;
    return {};
  }
  if (!keys_.contains(usage)) return {};
  if (base::Error err = inner_.Key(usage, false, false)) return err;
  keys_.erase(usage);
  return {};
}

base::Error Tracker::MouseButton(uint8_t button, bool down) {
  std::lock_guard lock(mu_);
  if (down) {
    if (base::Error err = inner_.MouseButton(button, true)) return err;
    buttons_[button] = ++seq_;
    return {};
  }
  if (!buttons_.contains(button)) return {};
  if (base::Error err = inner_.MouseButton(button, false)) return err;
  buttons_.erase(button);
  return {};
}

base::Error Tracker::MouseMove(const Monitor& monitor, uint16_t x, uint16_t y) {
  return inner_.MouseMove(monitor, x, y);
}

base::Error Tracker::Text(std::string_view text) { return inner_.Text(text); }

base::Error Tracker::Wheel(int16_t dx, int16_t dy) { return inner_.Wheel(dx, dy); }

base::Error Tracker::Touch(uint8_t action, uint8_t pointer, uint16_t x, uint16_t y) {
  auto* touch = dynamic_cast<TouchInjector*>(&inner_);
  if (touch == nullptr) return ErrNoTouch;
  std::lock_guard lock(mu_);
  auto it = touches_.find(pointer);
  const bool open = it != touches_.end();
  uint8_t sent = action;
  switch (action) {
    case 0:
      sent = open ? 1 : 0;
      break;
    case 1:
    case 2:
    case 3:
      if (!open) return {};
      break;
    default:
      break;
  }
  if (base::Error err = touch->Touch(sent, pointer, x, y)) return err;
  if (sent == 0) {
    touches_[pointer] = TouchPoint{x, y, ++seq_};
  } else if (sent == 1) {
    it->second.x = x;
    it->second.y = y;
  } else {
    touches_.erase(pointer);
  }
  return {};
}

base::Error Tracker::SystemAction(uint8_t action) {
  auto* sys = dynamic_cast<SystemActionInjector*>(&inner_);
  if (sys == nullptr) return ErrNoSystemActions;
  return sys->SystemAction(action);
}

base::Error Tracker::ReleaseAll() {
  std::lock_guard lock(mu_);
  std::vector<base::Error> errs;
  auto release_keys = [&](bool modifiers, const char* format) {
    auto seq = [](uint64_t s) { return s; };
    for (uint16_t usage :
         NewestFirst(keys_, seq, [&](uint16_t u) { return IsModifier(u) == modifiers; })) {
      if (base::Error err = inner_.Key(usage, false, false)) {
        errs.push_back(base::Errorf(format, usage, err));
      } else {
        keys_.erase(usage);
      }
    }
  };
  release_keys(false, "release key %#02x: %w");
  release_keys(true, "release modifier %#02x: %w");
  for (uint8_t button : NewestFirst(
           buttons_, [](uint64_t s) { return s; }, [](uint8_t) { return true; })) {
    if (base::Error err = inner_.MouseButton(button, false)) {
      errs.push_back(base::Errorf("release button %d: %w", button, err));
    } else {
      buttons_.erase(button);
    }
  }
  auto* touch = dynamic_cast<TouchInjector*>(&inner_);
  if (!touches_.empty() && touch != nullptr) {
    for (uint8_t pointer : NewestFirst(
             touches_, [](const TouchPoint& p) { return p.seq; }, [](uint8_t) { return true; })) {
      const TouchPoint p = touches_[pointer];
      if (base::Error err = touch->Touch(3, pointer, p.x, p.y)) {
        errs.push_back(base::Errorf("cancel touch pointer %d: %w", pointer, err));
      } else {
        touches_.erase(pointer);
      }
    }
  }
  if (base::Error err = inner_.ReleaseAll()) {
    errs.push_back(base::Errorf("release all: %w", err));
  }
  if (errs.empty()) return {};
  return base::Join(std::move(errs));
}

}  // namespace kestrova::input
