// What the agent needs from anything that injects a remote viewer's input into the local
// desktop, the checks every injector applies to untrusted values, and the Tracker that
// remembers what the viewer holds down so it can all be let go at once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "agent/capture/monitor.h"
#include "base/error.h"

namespace kestrova::input {

using capture::Monitor;

extern const base::Error ErrUnknownUsage;     // "input: unknown HID usage"
extern const base::Error ErrUnknownButton;    // "input: unknown mouse button"
extern const base::Error ErrBadGeometry;      // "input: bad monitor geometry"
extern const base::Error ErrTextTooLong;      // "input: text too long"
extern const base::Error ErrTextEncoding;     // "input: text is not valid UTF-8"
extern const base::Error ErrNotAccepted;      // "input: events were not accepted by the system"
extern const base::Error ErrNoTouch;          // "input: the injector has no touch screen"
extern const base::Error ErrNoSystemActions;  // "input: the injector has no system actions"

// Longest text accepted by Text, in bytes.
inline constexpr size_t kMaxTextBytes = 512;

// Injects input into the local desktop. Implementations accept calls from several tasks at
// once.
//   usage: a USB HID usage of the keyboard page (7).
//   button: 0 left, 1 right, 2 middle, 3 first extra, 4 second extra.
//   x, y: a position on the monitor scaled to 0..65535 (0 = left/top edge, 65535 = right/bottom).
//   dx, dy: horizontal and vertical wheel amounts (120 per notch), passed on unchanged.
//   repeat: the press is an auto-repeat.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual base::Error Key(uint16_t usage, bool down, bool repeat) = 0;
  virtual base::Error MouseButton(uint8_t button, bool down) = 0;
  virtual base::Error MouseMove(const Monitor& monitor, uint16_t x, uint16_t y) = 0;
  virtual base::Error ReleaseAll() = 0;
  virtual base::Error Text(std::string_view text) = 0;
  virtual base::Error Wheel(int16_t dx, int16_t dy) = 0;
};

// Optional ability of an injector, found with dynamic_cast. Actions: 0 down, 1 move, 2 up,
// 3 cancel; pointer identifies one finger.
class TouchInjector {
 public:
  virtual ~TouchInjector() = default;
  virtual base::Error Touch(uint8_t action, uint8_t pointer, uint16_t x, uint16_t y) = 0;
};

// Optional ability of an injector, found with dynamic_cast.
class SystemActionInjector {
 public:
  virtual ~SystemActionInjector() = default;
  virtual base::Error SystemAction(uint8_t action) = 0;
};

// Succeeds for a valid UTF-8 text of at most kMaxTextBytes bytes (the length is tested first).
base::Error CheckText(std::string_view text);
// Succeeds for buttons 0..4; ErrUnknownButton otherwise.
base::Error CheckButton(uint8_t button);
// Maps a 0..65535 position on the monitor to virtual-desktop pixels: 0 lands on the first
// pixel column/row and 65535 on the last. A non-positive W (H) yields X (Y).
std::pair<int64_t, int64_t> PixelOf(const Monitor& monitor, uint16_t x, uint16_t y);

// Wraps a shared injector and remembers held keys, buttons and touch points. Entries change
// only on calls the inner injector accepted, so a failed press is never released later and a
// failed release stays held for the next ReleaseAll.
//
// Key, MouseButton, Touch and ReleaseAll hold the lock across their calls into the inner
// injector; MouseMove, Wheel, Text and SystemAction take no lock and may run beside them.
class Tracker final : public Injector, public TouchInjector, public SystemActionInjector {
 public:
  // inner must outlive the Tracker.
  explicit Tracker(Injector& inner) : inner_(inner) {}

  // A press of a key already held is sent again and becomes its newest press; a release of a
  // key that is not held sends nothing and succeeds. MouseButton follows the same rules.
  base::Error Key(uint16_t usage, bool down, bool repeat) override;
  base::Error MouseButton(uint8_t button, bool down) override;
  base::Error MouseMove(const Monitor& monitor, uint16_t x, uint16_t y) override;
  base::Error Text(std::string_view text) override;
  base::Error Wheel(int16_t dx, int16_t dy) override;
  // ErrNoTouch when the inner injector has no touch ability. A down on an open pointer is sent
  // as a move; a move, up or cancel of a pointer that is not open sends nothing.
  base::Error Touch(uint8_t action, uint8_t pointer, uint16_t x, uint16_t y) override;
  // ErrNoSystemActions when the inner injector has no system actions.
  base::Error SystemAction(uint8_t action) override;
  // Releases, newest first: ordinary keys, then modifiers, then buttons, then cancels open
  // touch points, then calls the inner ReleaseAll. Every step runs; failures are joined into
  // one error and their entries stay held, so the next call retries exactly those.
  base::Error ReleaseAll() override;

 private:
  struct TouchPoint {
    uint16_t x = 0;
    uint16_t y = 0;
    uint64_t seq = 0;
  };

  std::mutex mu_;
  Injector& inner_;
  uint64_t seq_ = 0;
  std::map<uint16_t, uint64_t> keys_;
  std::map<uint8_t, uint64_t> buttons_;
  std::map<uint8_t, TouchPoint> touches_;
};

}  // namespace kestrova::input
