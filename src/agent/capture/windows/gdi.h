// The capturer of last resort: polls one monitor with plain image reads, finds the changed
// 64-pixel tiles against the previous picture and composites the cursor itself. Also the
// ordered list of desktop capture backends.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/capture/windows/monitors.h"
#include "base/clock.h"

namespace kestrova::x11 {
class ImageReader;
}

namespace kestrova::windows {

struct Options {
  // Pause between two captures while nothing changed; 0 means 16 ms.
  base::Duration PollInterval{};
  // How often the monitor layout is compared with the one at Start; 0 means 2 s.
  base::Duration LayoutCheckInterval{};
  base::Clock* Clock = &base::SystemClock();
};

class GDI final : public capture::Capturer,
                  public capture::CursorSource,
                  public capture::CapabilityReporter {
 public:
  ~GDI() override;
  base::Result<std::vector<capture::Monitor>> Monitors() override;
  base::Error Start(int i) override;
  // Holds the capturer's lock for the whole call, waits included; cancel ctx to wake it.
  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration timeout) override;
  base::Error Stop() override;
  void SetCursorSink(capture::CursorSink sink) override;
  capture::Capabilities Capabilities() override;

 private:
  friend base::Result<std::unique_ptr<GDI>> NewGDI(Options opts);
  explicit GDI(Options opts);
  void stopLocked();
  base::Error checkEnvironment();
  base::Error blit();
  bool diff();
  void fillFrame(capture::Frame& f, base::Time t, const capture::CursorState& state,
                 const capture::Rect& mon, bool incremental);

  Options opts_;
  std::mutex mu_;
  bool started_ = false;
  capture::Monitor mon_;
  std::vector<capture::Monitor> layout_;
  std::shared_ptr<capture::Pool> pool_;
  std::unique_ptr<capture::Frame> scratch_;
  capture::CursorCompositor comp_;
  cursorReader cursor_;
  std::unique_ptr<x11::ImageReader> reader_;
  std::vector<uint8_t> bufs_[2];
  int cur_ = 0;
  bool have_ = false;
  base::Time checked_{};
};

// Fails with "gdi: negative interval in options" when an interval is negative.
base::Result<std::unique_ptr<GDI>> NewGDI(Options opts);

// "dxgi" (the duplication capturer, falling back to polling) then "gdi" (polling).
std::vector<capture::Candidate> Backends(Options opts = {});
std::function<base::Result<std::unique_ptr<capture::Capturer>>()> DXGICandidate(Options opts = {});

}  // namespace kestrova::windows
