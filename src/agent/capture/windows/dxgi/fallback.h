// A capturer made of a primary backend and a secondary one opened only when the primary fails
// for good; the switch lasts until the next Start.
#pragma once

#include <functional>
#include <memory>

#include "agent/capture/capture.h"
#include "base/clock.h"

namespace kestrova::dxgi {

using SecondaryOpener = std::function<base::Result<std::unique_ptr<capture::Capturer>>()>;

// Used by one task at a time, like every capturer; switching happens inside the failing Start
// or Next, on the caller's task.
class Fallback final : public capture::Capturer,
                       public capture::CursorSource,
                       public capture::CapabilityReporter {
 public:
  Fallback(std::unique_ptr<capture::Capturer> primary, SecondaryOpener secondary,
           base::Clock& clock = base::SystemClock());
  ~Fallback() override;

  // Always the primary's list, also while the secondary serves.
  base::Result<std::vector<capture::Monitor>> Monitors() override;
  base::Error Start(int i) override;
  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration timeout) override;
  base::Error Stop() override;
  void SetCursorSink(capture::CursorSink sink) override;
  capture::Capabilities Capabilities() override;

  // Whether a primary error makes the switch: anything but a context end, ErrNoChange,
  // ErrDesktopSwitched and ErrDeviceLost.
  static bool isFatal(const base::Error& err);

 private:
  base::Error useSecondary();

  std::unique_ptr<capture::Capturer> primary_;
  SecondaryOpener secondary_;
  std::unique_ptr<capture::Capturer> opened_;  // the secondary instance, while one exists
  capture::Capturer* active_ = nullptr;
  bool onFirst_ = false;
  int monitor_ = 0;
  capture::CursorSink sink_;
  base::Clock* clock_;
};

std::unique_ptr<Fallback> NewFallback(std::unique_ptr<capture::Capturer> primary,
                                      SecondaryOpener secondary,
                                      base::Clock& clock = base::SystemClock());

}  // namespace kestrova::dxgi
