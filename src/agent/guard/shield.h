// Two input rules that run as hook-engine filters, on the engine's hook thread, for every
// keyboard, mouse and system event: the injected-input shield, which swallows synthetic input
// aimed at the program's protected windows, and the emergency hotkey Ctrl+Alt+Shift+F12 on the
// physical keyboard. Neither rule locks, waits or allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "winhook/winhook.h"

namespace kestrova::guard {

using Handle = winhook::Handle;

// The kind of a protected window: "consent" or "panel".
using Kind = std::string;
inline const Kind kKindConsent = "consent";
inline const Kind kKindPanel = "panel";
bool ValidKind(const Kind& k);

// A rectangle in physical pixels of the virtual desktop, max exclusive.
struct Rect {
  int64_t MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  bool Empty() const { return MinX >= MaxX || MinY >= MaxY; }
  // With min and max swapped on each axis where they came reversed.
  Rect Canon() const;
  bool Contains(int64_t x, int64_t y) const {
    return MinX <= x && x < MaxX && MinY <= y && y < MaxY;
  }
  // "(minx,miny)-(maxx,maxy)".
  std::string String() const;
  bool operator==(const Rect&) const = default;
};

struct ProtectedWindow {
  Handle hwnd = 0;
  Kind kind;
  Rect rect;
};

// Swallows injected keys while a protected window has the focus (or, with no focused window
// at all, while any consent window is protected) and injected mouse events inside a protected
// rectangle. Physical input always passes, and so does everything before the first list is
// published. On a display where the hook cannot keep events from their target, the program's
// own injector asks the same rules before it sends.
class InjectedInputShield {
 public:
  // Publishes a new list with one atomic store; the hook thread sees the old or the new one.
  void set(std::vector<ProtectedWindow> windows);
  winhook::Action Keyboard(const winhook::KeyboardEvent& e);
  winhook::Action Mouse(const winhook::MouseEvent& e);
  // Queue for a location change of a published window; pass otherwise.
  winhook::Action locationChanged(const winhook::SystemEvent& e) const;
  // The shield's filter: "guard.injected-input-shield", fail-closed. The shield must outlive
  // the filter's registration; self keeps it alive for the engine's copies.
  static winhook::Filter Filter(std::shared_ptr<InjectedInputShield> self);
  std::pair<uint64_t, uint64_t> Blocked() const;

 private:
  struct State {
    std::vector<ProtectedWindow> windows;
    bool consent = false;
  };
  std::atomic<std::shared_ptr<const State>> state_;
  std::atomic<uint64_t> blocked_keyboard_{0};
  std::atomic<uint64_t> blocked_mouse_{0};
};

// Recognises Ctrl+Alt+Shift+F12 pressed on the physical keyboard: answers ActionQueue for the
// F12 press that completes the chord, once per press (auto-repeat adds nothing), and never
// swallows. Keyboard and System must run on one thread (the hook thread).
class EmergencyHotkey {
 public:
  winhook::Action Keyboard(const winhook::KeyboardEvent& e);
  // Clears the held keys on every input-stale system event; always passes.
  winhook::Action System(const winhook::SystemEvent& e);
  uint64_t Resets() const { return resets_.load(std::memory_order_relaxed); }

 private:
  uint8_t held_ = 0;
  bool f12_down_ = false;
  std::atomic<uint64_t> resets_{0};
};

}  // namespace kestrova::guard
