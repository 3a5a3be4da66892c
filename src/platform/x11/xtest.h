// Input injection into the X display through the XTest extension. Nothing outside this folder
// sees an Xlib type.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

extern const base::Error ErrNoXTest;  // "x11: the server has no XTest extension"
// "x11: the window that takes the keys cannot be told"
extern const base::Error ErrFocusUnknown;

// One synthetic input event.
struct InputEvent {
  enum class Kind : uint8_t {
    kKey,     // code = X keycode, down
    kButton,  // code = X pointer button (1 left, 2 middle, 3 right, 4-7 wheel, 8-9 extra), down
    kMotion,  // x, y in root-window pixels
    kChar,    // code = Unicode code point; pressed and released
  };
  Kind kind = Kind::kKey;
  uint32_t code = 0;
  bool down = false;
  int x = 0;
  int y = 0;
};

// The facade the native injector sends through. Implementations accept calls from several
// tasks; one Send is never interleaved with another's events.
class Injection {
 public:
  virtual ~Injection() = default;
  // Sends the events in order; returns how many the system accepted and the system's error
  // when it stopped early.
  virtual std::pair<size_t, base::Error> Send(std::span<const InputEvent> events) = 0;
  // The virtual desktop (min x, min y, max x, max y; max exclusive), read anew each call.
  virtual base::Result<std::array<int64_t, 4>> VirtualScreen() = 0;
  // Undoes temporary state the injection left on the system (spare keycodes bound to
  // characters).
  virtual base::Error Reset() = 0;
  // The pointer's position in root-window pixels.
  virtual base::Result<PointerPos> Pointer() = 0;
  // The window that has the focus, named as the hook engine names it: the client window a key
  // pressed now would reach, a window manager's frame or the window under a focus that follows
  // the pointer taken to the client behind it (0 when the key would reach no window). Fails with
  // ErrFocusUnknown when that window cannot be told.
  virtual base::Result<uintptr_t> Foreground() = 0;
};

// What the server reports as held: keycodes down and the pointer buttons (1..5) pressed.
struct HeldInput {
  std::vector<int> keycodes;
  std::vector<int> buttons;
};

class XTestInjection final : public Injection {
 public:
  // Fails with the display's error, or ErrNoXTest.
  static base::Result<std::unique_ptr<XTestInjection>> Open(const std::string& display = "");
  // Restores every keycode it bound.
  ~XTestInjection() override;

  // Characters on the keymap's first level are typed with their own key; others are bound to
  // spare keycodes (with no symbols) before any of them is pressed, and stay bound until Reset
  // or the next batch needs the keycode: a client re-reads the mapping only after it saw the
  // change, so restoring right after the key would race with that read.
  std::pair<size_t, base::Error> Send(std::span<const InputEvent> events) override;
  base::Result<std::array<int64_t, 4>> VirtualScreen() override;
  base::Error Reset() override;
  base::Result<PointerPos> Pointer() override;
  base::Result<uintptr_t> Foreground() override;
  base::Result<HeldInput> Held();

 private:
  XTestInjection() = default;
  base::Error BindChars(std::span<const InputEvent> events);
  base::Error RestoreLocked();

  std::mutex mu_;
  std::unique_ptr<Display> dpy_;
  std::vector<int> spare_;                   // keycodes with no symbols at open
  std::unordered_map<uint32_t, int> bound_;  // code point → spare keycode
  std::unordered_map<uint32_t, int> own_;    // code point → keycode of the keymap (level 1)
};

}  // namespace kestrova::x11
