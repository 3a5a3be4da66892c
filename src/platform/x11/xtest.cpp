#include "platform/x11/xtest.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <unordered_set>

#include "base/format.h"
#include "platform/x11/display_impl.h"

namespace kestrova::x11 {

const base::Error ErrNoXTest = base::Error::New("x11: the server has no XTest extension");

namespace {

KeySym KeysymOf(uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000u | cp;
}

}  // namespace

base::Result<std::unique_ptr<XTestInjection>> XTestInjection::Open(const std::string& display) {
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  ::Display* dpy = (*d)->impl_->dpy;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) return base::Fail(ErrNoXTest);
  std::unique_ptr<XTestInjection> inj(new XTestInjection());
  inj->dpy_ = std::move(*d);
  int min_kc = 0, max_kc = 0;
  XDisplayKeycodes(dpy, &min_kc, &max_kc);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
  if (syms != nullptr) {
    for (int kc = min_kc; kc <= max_kc; kc++) {
      const KeySym* row = syms + static_cast<ptrdiff_t>(kc - min_kc) * per;
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) {
        inj->spare_.push_back(kc);
      }
    }
    XFree(syms);
  }
  // Use the spare keycodes from the top: low ones are likelier to gain a key later.
  std::reverse(inj->spare_.begin(), inj->spare_.end());
  return inj;
}

XTestInjection::~XTestInjection() {
  std::lock_guard lock(mu_);
  base::IgnoreError(RestoreLocked(), "nothing more to do on failure: the connection is going away");
}

base::Error XTestInjection::BindChars(std::span<const InputEvent> events) {
  ::Display* dpy = dpy_->impl_->dpy;
  std::vector<uint32_t> wanted;
  std::unordered_set<uint32_t> seen;
  for (const InputEvent& e : events) {
    if (e.kind != InputEvent::Kind::kChar || own_.contains(e.code) || bound_.contains(e.code)) {
      continue;
    }
    if (!seen.insert(e.code).second) continue;
    const KeySym ks = KeysymOf(e.code);
    const KeyCode kc = XKeysymToKeycode(dpy, ks);
    if (kc != 0 && XkbKeycodeToKeysym(dpy, kc, 0, 0) == ks) {
      own_[e.code] = kc;
      continue;
    }
    wanted.push_back(e.code);
  }
  if (wanted.empty()) return {};
  if (spare_.empty()) return base::Errorf("x11: no spare keycode for character U+%04X", wanted[0]);
  // Keep the bindings the coming events still use, free the rest, and bind what fits.
  std::unordered_set<uint32_t> upcoming;
  for (const InputEvent& e : events) {
    if (e.kind == InputEvent::Kind::kChar) upcoming.insert(e.code);
  }
  std::vector<int> free_codes;
  std::unordered_set<int> used;
  for (auto it = bound_.begin(); it != bound_.end();) {
    if (upcoming.contains(it->first) && used.size() + 1 < spare_.size()) {
      used.insert(it->second);
      ++it;
    } else {
      it = bound_.erase(it);
    }
  }
  for (int kc : spare_) {
    if (!used.contains(kc)) free_codes.push_back(kc);
  }
  const int code = internal::Trap(dpy, [&] {
    for (size_t i = 0; i < wanted.size() && i < free_codes.size(); i++) {
      KeySym pair[2] = {KeysymOf(wanted[i]), KeysymOf(wanted[i])};
      XChangeKeyboardMapping(dpy, free_codes[i], 2, pair, 1);
      bound_[wanted[i]] = free_codes[i];
    }
  });
  if (code != 0) return base::Errorf("x11: change keyboard mapping: X error %d", code);
  return {};
}

std::pair<size_t, base::Error> XTestInjection::Send(std::span<const InputEvent> events) {
  std::lock_guard lock(mu_);
  ::Display* dpy = dpy_->impl_->dpy;
  if (dpy_->Lost()) return {0, base::Error::New("x11: display connection lost")};
  for (size_t i = 0; i < events.size(); i++) {
    const InputEvent& e = events[i];
    if (e.kind == InputEvent::Kind::kChar && !own_.contains(e.code) && !bound_.contains(e.code)) {
      // The server has applied the new mapping (and told every client) before the first key.
      if (base::Error err = BindChars(events.subspan(i))) return {i, err};
      if (!own_.contains(e.code) && !bound_.contains(e.code)) {
        return {i, base::Errorf("x11: no keycode for character U+%04X", e.code)};
      }
    }
    bool ok = true;
    const int code = internal::Trap(dpy, [&] {
      switch (e.kind) {
        case InputEvent::Kind::kKey:
          ok = XTestFakeKeyEvent(dpy, e.code, e.down, CurrentTime) != 0;
          break;
        case InputEvent::Kind::kButton:
          ok = XTestFakeButtonEvent(dpy, e.code, e.down, CurrentTime) != 0;
          break;
        case InputEvent::Kind::kMotion:
          ok = XTestFakeMotionEvent(dpy, -1, e.x, e.y, CurrentTime) != 0;
          break;
        case InputEvent::Kind::kChar: {
          auto it = own_.find(e.code);
          const int kc = it != own_.end() ? it->second : bound_.at(e.code);
          ok = XTestFakeKeyEvent(dpy, kc, True, CurrentTime) != 0 &&
               XTestFakeKeyEvent(dpy, kc, False, CurrentTime) != 0;
          break;
        }
      }
    });
    if (dpy_->Lost()) return {i, base::Error::New("x11: display connection lost")};
    if (code != 0) return {i, base::Errorf("x11: XTest: X error %d", code)};
    if (!ok) return {i, {}};
  }
  return {events.size(), {}};
}

base::Result<std::array<int64_t, 4>> XTestInjection::VirtualScreen() {
  std::lock_guard lock(mu_);
  if (dpy_->Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  auto [w, h] = dpy_->RootSize();
  return std::array<int64_t, 4>{0, 0, w, h};
}

base::Error XTestInjection::RestoreLocked() {
  if (bound_.empty() || !dpy_ || dpy_->Lost()) return {};
  ::Display* dpy = dpy_->impl_->dpy;
  const int code = internal::Trap(dpy, [&] {
    for (const auto& [cp, kc] : bound_) {
      KeySym none[1] = {NoSymbol};
      XChangeKeyboardMapping(dpy, kc, 1, none, 1);
    }
  });
  bound_.clear();
  if (code != 0) return base::Errorf("x11: restore keyboard mapping: X error %d", code);
  return {};
}

base::Error XTestInjection::Reset() {
  std::lock_guard lock(mu_);
  return RestoreLocked();
}

base::Result<PointerPos> XTestInjection::Pointer() {
  std::lock_guard lock(mu_);
  if (dpy_->Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  return dpy_->Pointer();
}

base::Result<uintptr_t> XTestInjection::Foreground() {
  std::lock_guard lock(mu_);
  if (dpy_->Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  auto w = internal::ForegroundWindow(dpy_->impl_->dpy, dpy_->impl_->root);
  if (dpy_->Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  if (!w) return base::Fail(w.error());
  return static_cast<uintptr_t>(*w);
}

base::Result<HeldInput> XTestInjection::Held() {
  std::lock_guard lock(mu_);
  if (dpy_->Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  ::Display* dpy = dpy_->impl_->dpy;
  HeldInput held;
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  for (int kc = 0; kc < 256; kc++) {
    if (keys[kc / 8] & (1 << (kc % 8))) held.keycodes.push_back(kc);
  }
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, dpy_->impl_->root, &root, &child, &rx, &ry, &wx, &wy, &mask);
  const unsigned masks[5] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (int b = 0; b < 5; b++) {
    if (mask & masks[b]) held.buttons.push_back(b + 1);
  }
  return held;
}

}  // namespace kestrova::x11
