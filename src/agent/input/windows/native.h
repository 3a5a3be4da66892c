// The native injector: turns each remote input operation into synthetic events and hands them
// to the injection facade in one call per operation, so the events of one operation (a key, a
// text, the wheel clicks) never interleave with another's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/input/input.h"
#include "platform/x11/xtest.h"
#include "winhook/winhook.h"

namespace kestrova::windows {

// Returned for an injection the shield refused; nothing was sent.
inline const base::Error ErrShielded =
    base::Error::New("windows input: refused: aimed at a protected window");

// The injected-input rules of the program's protected windows. The hook engine here sees
// synthetic input only after its target has it, so the injector asks them itself, before it
// sends, with each event as the hook would have seen it: marked injected, a key with the window
// that has the focus, a mouse event with where it lands (a move: where the pointer goes; a
// button or the wheel: where the pointer is). An answer with ActionSwallow refuses the event.
// Called from any injecting task at once. An empty function lets its kind of event through.
struct Shield {
  std::function<winhook::Action(const winhook::KeyboardEvent&)> Keyboard;
  std::function<winhook::Action(const winhook::MouseEvent&)> Mouse;
};

// Implements neither TouchInjector nor SystemActionInjector.
class Injector final : public input::Injector {
 public:
  // injection must outlive the injector. Every operation but ReleaseAll asks the shield first
  // and sends nothing when it refuses (ErrShielded), when it fails, or when the pointer or the
  // focus it needs cannot be read. Releases of keys and buttons are never refused: they only
  // end what an earlier accepted press began, and a refused one would leave that key held for
  // the local user too (the panel takes the focus when it opens, under a held key).
  Injector(x11::Injection& injection, Shield shield);

  // An auto-repeated press is sent as an ordinary press. A usage that has no key on this
  // platform succeeds without sending anything.
  base::Error Key(uint16_t usage, bool down, bool repeat) override;
  base::Error MouseButton(uint8_t button, bool down) override;
  base::Error MouseMove(const input::Monitor& monitor, uint16_t x, uint16_t y) override;
  // Every 120 of an axis is one wheel click; the rest is kept per axis for the next call.
  // Vertical clicks go first.
  base::Error Wheel(int16_t dx, int16_t dy) override;
  base::Error Text(std::string_view text) override;
  // Undoes the facade's temporary state; held input is released by the Tracker.
  base::Error ReleaseAll() override;

 private:
  base::Error Dispatch(const std::vector<x11::InputEvent>& events);
  // Asks the shield about a key press (text included).
  base::Error AskKeyboard(uint32_t message);
  // Asks the shield about a mouse event at (x, y), or at the pointer when at is empty.
  base::Error AskMouse(uint32_t message, std::optional<std::pair<int64_t, int64_t>> at);

  x11::Injection& injection_;
  Shield shield_;
  std::mutex wheel_mu_;
  int32_t rest_x_ = 0;
  int32_t rest_y_ = 0;
};

// Opens the display's XTest facade and an injector over it; both live in the returned object.
// Every injector the program drives input through is made with the shield of its protected
// windows.
base::Result<std::unique_ptr<input::Injector>> NewNative(Shield shield);

namespace internal {
// The checks and the pixel of an absolute move over the virtual desktop v = (x0, y0, x1, y1).
base::Result<std::pair<int64_t, int64_t>> MovePixel(const std::array<int64_t, 4>& v,
                                                    const input::Monitor& monitor, uint16_t x,
                                                    uint16_t y);
// Success when every event was accepted; ErrNotAccepted with both counts otherwise.
base::Error CheckAccepted(size_t accepted, size_t wanted, const base::Error& system);
}  // namespace internal

}  // namespace kestrova::windows
