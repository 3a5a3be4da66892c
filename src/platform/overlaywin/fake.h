// A scripted overlay window for tests: the desktop, the probes' answers and failures of each
// creation step are set by the test, messages are fed one at a time, and what the owning
// thread drew is kept as a list of shapes. Safe for the test thread and the owning thread at
// once.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/overlaywin/window.h"

namespace kestrova::overlaywin {

class FakeWindow final : public Window {
 public:
  struct Shape {
    enum class Kind : uint8_t { kPolyline, kDisc, kErase };
    Kind kind = Kind::kPolyline;
    std::vector<Point> points;  // the polyline's points, or the disc's centre
    int size = 0;               // pen width or diameter
    ColorRef colour = 0;
    Rect rect;  // kErase
    bool operator==(const Shape&) const = default;
  };
  enum class Step : uint8_t { kCreate, kOpacity, kBitmap, kMove, kTimer, kPresent };

  explicit FakeWindow(Rect desktop = {0, 0, 1920, 1080}, uintptr_t handle = 0x4200001);

  // ---- Script
  void SetDesktop(base::Result<Rect> desktop);
  // Makes every later call of step fail with err (a null err lifts it).
  void Fail(Step step, base::Error err);
  void SetOwnWindows(base::Result<std::vector<NativeWindow>> windows);
  void SetForeground(Foreground fg);
  // Skips shapes whose colour is c (as a system that cannot make the pen would).
  void FailColour(ColorRef c);

  // ---- Drive
  // Queues m and waits (real time, at most 10 s) until the owning thread has handled it and
  // waits for the next message; false on time-out or when nothing takes messages any more.
  bool Feed(Message m);

  // ---- Observe
  bool Visible() const;
  bool Created() const;
  bool Destroyed() const;
  Rect Bounds() const;  // where the window is
  std::pair<int64_t, int64_t> BitmapSize() const;
  uint8_t Opacity() const;
  base::Duration TimerPeriod() const;
  // The shapes of the last presented frame, in drawing order (Clear starts a new frame).
  std::vector<Shape> Frame() const;
  int Presents() const;
  int Raises() const;
  int Shows() const;
  int Hides() const;
  int ProbeCalls() const;  // calls of ForegroundProcess

  // ---- Window
  base::Result<Rect> VirtualDesktop() override;
  base::Error Create(const Rect& r) override;
  uintptr_t Handle() const override;
  base::Error SetOpacity(uint8_t alpha) override;
  base::Error NewBitmap(int64_t w, int64_t h) override;
  base::Error Move(const Rect& r) override;
  base::Error StartTimer(base::Duration period) override;
  Message Next() override;
  base::Error Post(Message m) override;
  void Show() override;
  void Hide() override;
  void Raise() override;
  void Clear() override;
  bool Polyline(std::span<const Point> points, int width, ColorRef colour) override;
  bool Disc(Point centre, int diameter, ColorRef colour) override;
  void Erase(const Rect& r) override;
  base::Error Present() override;
  void Destroy() override;
  base::Result<std::vector<NativeWindow>> OwnWindows() override;
  Foreground ForegroundProcess() override;

 private:
  base::Error failure(Step s) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::Result<Rect> desktop_;
  std::vector<std::pair<Step, base::Error>> fail_;
  base::Result<std::vector<NativeWindow>> own_;
  Foreground fg_;
  std::vector<ColorRef> bad_colours_;
  uintptr_t handle_;
  bool created_ = false, destroyed_ = false, visible_ = false;
  Rect bounds_;
  std::pair<int64_t, int64_t> bitmap_{0, 0};
  uint8_t opacity_ = 255;
  base::Duration period_{0};
  std::vector<Shape> drawing_, frame_;
  int presents_ = 0, raises_ = 0, shows_ = 0, hides_ = 0, probes_ = 0;
  std::deque<Message> queue_;
  uint64_t fed_ = 0;      // messages queued by Feed or Post
  uint64_t taken_ = 0;    // messages handed out by Next
  bool waiting_ = false;  // the owning thread waits in Next
  bool quit_ = false;     // Next handed out kQuit or kClose: nothing takes messages any more
};

}  // namespace kestrova::overlaywin
