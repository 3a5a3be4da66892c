// Captures one monitor through a desktop duplication on a worker thread of its own, with dirty
// rectangles, the cursor (painted in or handed to a sink) and capture times.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/capture/windows/dxgi/duplication.h"
#include "agent/capture/windows/dxgi/recoverer.h"
#include "base/clock.h"
#include "base/task.h"

namespace kestrova::dxgi {

struct FrameTiming {
  // From reading the changed rectangles until the acquired frame was handed back.
  base::Duration Copy{};
  // Copying the picture into the pool frame.
  base::Duration Emit{};
};

struct Options {
  // The monitor list; when absent the attached outputs serve as monitors. A monitor's Name
  // must equal its output's DeviceName.
  std::function<base::Result<std::vector<capture::Monitor>>()> Monitors;
  // Called on the worker with the timing of every frame handed out.
  std::function<void(const FrameTiming&)> Timings;
  // Where duplications come from; the display server's when absent.
  std::shared_ptr<outputs> Outputs;
  base::Clock* Clock = &base::SystemClock();
};

// The refresh period of N/D Hz: 17 ms when unknown, else within 1..50 ms.
base::Duration frameIntervalOf(uint32_t numerator, uint32_t denominator);
// Whether a mode of w×h fits: 1..16384 a side and at most 8192×4320 pixels.
bool modeFits(int w, int h);
// The acquisition time-out for a wait, rounded up to whole milliseconds.
uint32_t timeoutMillis(base::Duration wait);

// Frames are emitted in the same acquisition that produced them, so what the caller receives is
// always the newest picture the duplication showed (no picture is held back one acquisition).
// One task at a time may call Start, Next and Stop; SetCursorSink only while no Next runs.
class Capturer final : public capture::Capturer,
                       public capture::CursorSource,
                       public capture::CapabilityReporter {
 public:
  explicit Capturer(Options opts);
  ~Capturer() override;

  base::Result<std::vector<capture::Monitor>> Monitors() override;
  base::Error Start(int i) override;
  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration timeout) override;
  base::Error Stop() override;
  void SetCursorSink(capture::CursorSink sink) override;
  capture::Capabilities Capabilities() override;

 private:
  enum class opcode : uint8_t { start = 1, next = 2, stop = 3 };
  struct request {
    opcode op = opcode::stop;
    int monitor = 0;
    const base::Context* ctx = nullptr;
    base::Duration timeout{};
  };
  struct response {
    capture::FramePtr frame;
    base::Error err;
  };
  // A frame, an error, or neither (go on).
  struct outcome {
    capture::FramePtr frame;
    base::Error err;
  };
  struct cursorTracker {
    int x = 0;
    int y = 0;
    bool visible = false;
    capture::CursorShapePtr shape;
  };
  // What changed in one emitted picture, kept for the last few so that a pool frame coming back
  // is brought up to date by copying only what changed since it was filled.
  struct generation {
    uint64_t gen = 0;
    bool whole = true;
    std::vector<capture::Rect> rects;
  };
  struct filledFrame {
    const capture::Frame* frame = nullptr;
    uint64_t gen = 0;
    capture::Rect cursor;  // where a cursor was painted into it, frame pixels
  };

  response call(request req);
  void run();
  void stopWorker();

  // Worker side.
  base::Error start(int i);
  base::Result<capture::FramePtr> next(const base::Context& ctx, base::Duration timeout);
  base::Result<capture::FramePtr> nextFrame(const base::Context& ctx, base::Duration timeout);
  base::Result<std::unique_ptr<duplication>> openDuplication(const base::Context& ctx);
  base::Result<std::unique_ptr<duplication>> adopt(std::unique_ptr<duplication> d);
  base::Error applyMode(int w, int h);
  void refreshPosition();
  outcome onAcquired();
  base::Error readDirty();
  void addDirty(RECT r);
  base::Error loadShape(uint32_t n);
  outcome emitCursorOnly();
  // Fills a free pool frame from the acquired picture; no frame when none is free.
  outcome emit(bool whole, base::Time captured, base::Duration copy_started);
  void copyRegion(const MappedFrame& m, capture::Frame& f, const capture::Rect& r);
  capture::CursorState cursorState() const;
  void onDeviceLost();
  void onDesktopSwitched();
  void releaseAll();
  void forgetFrames();
  base::Result<std::vector<capture::Monitor>> listMonitors();

  Options opts_;
  std::shared_ptr<outputs> outs_;

  // Hand-over between caller and worker.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<request> req_;
  std::optional<response> resp_;
  std::unique_ptr<base::TaskGroup> worker_;
  bool live_ = false;

  // Worker state.
  capture::Monitor mon_;
  std::unique_ptr<recoverer> rec_;
  duplication* dup_ = nullptr;
  DuplDesc dupDesc_;
  base::Duration frameInterval_ = std::chrono::milliseconds(17);
  bool haveImage_ = false;
  bool freshDup_ = false;
  int sizeMismatch_ = 0;
  std::shared_ptr<capture::Pool> pool_;
  capture::CursorCompositor comp_;
  cursorTracker cursor_;
  std::vector<MoveRect> moveBuf_;
  std::vector<RECT> dirtyBuf_;
  std::vector<uint8_t> shapeBuf_;
  // Changes of the pictures not yet handed out.
  std::vector<capture::Rect> dirty_;
  bool whole_ = true;
  static constexpr int kHistory = 8;
  std::vector<generation> history_;
  uint64_t gen_ = 0;
  std::vector<filledFrame> filled_;
};

std::unique_ptr<Capturer> New(Options opts);

}  // namespace kestrova::dxgi
