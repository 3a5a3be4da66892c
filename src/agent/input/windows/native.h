// The native injector: turns each remote input operation into synthetic events and hands them
// to the injection facade in one call per operation, so the events of one operation (a key, a
// text, the wheel clicks) never interleave with another's.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/input/input.h"
#include "platform/x11/xtest.h"

namespace kestrova::windows {

// Asked before every injection; a non-null error refuses it and is returned to the caller.
// The local input guard plugs in here; the default lets everything through.
using Shield = std::function<base::Error()>;

// Implements neither TouchInjector nor SystemActionInjector.
class Injector final : public input::Injector {
 public:
  // injection must outlive the injector.
  explicit Injector(x11::Injection& injection, Shield shield = {});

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

  x11::Injection& injection_;
  Shield shield_;
  std::mutex wheel_mu_;
  int32_t rest_x_ = 0;
  int32_t rest_y_ = 0;
};

// Opens the display's XTest facade and an injector over it; both live in the returned object.
base::Result<std::unique_ptr<input::Injector>> NewNative(Shield shield = {});

namespace internal {
// The checks and the pixel of an absolute move over the virtual desktop v = (x0, y0, x1, y1).
base::Result<std::pair<int64_t, int64_t>> MovePixel(const std::array<int64_t, 4>& v,
                                                    const input::Monitor& monitor, uint16_t x,
                                                    uint16_t y);
// Success when every event was accepted; ErrNotAccepted with both counts otherwise.
base::Error CheckAccepted(size_t accepted, size_t wanted, const base::Error& system);
}  // namespace internal

}  // namespace kestrova::windows
