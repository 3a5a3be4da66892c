// The X11 display services the capture backends use: the monitor layout, the cursor image and
// position, screen grabs through shared memory with damage tracking, and plain image reads.
// Nothing outside this folder sees an Xlib type.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::x11 {

// One RandR monitor in root-window pixels.
struct MonitorInfo {
  std::string name;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool primary = false;
};

// The cursor image as the server hands it out: premultiplied ARGB, one pixel per 32-bit word
// (alpha in the top byte), rows top-down.
struct CursorImage {
  int w = 0;
  int h = 0;
  int xhot = 0;
  int yhot = 0;
  // Changes whenever the cursor image changes; never 0 for a real image.
  uint64_t serial = 0;
  std::vector<uint32_t> argb;
};

struct PointerPos {
  int x = 0;
  int y = 0;
};

// Xlib hands cursor pixels out as one `unsigned long` per pixel (8 bytes on 64-bit systems) of
// which only the low 32 bits carry the pixel; this keeps those.
std::vector<uint32_t> CursorWords(std::span<const unsigned long> slots);

// Turns premultiplied ARGB words into straight-alpha BGRA bytes (4 per pixel). out must hold
// 4·argb.size() bytes. Colour channels above their alpha (invalid premultiplication) are
// clamped to full intensity.
void PremultipliedToStraightBGRA(std::span<const uint32_t> argb, std::span<uint8_t> out);

// A connection to the X display named by DISPLAY (or the given name). Not safe for concurrent
// use: each user opens its own.
class Display {
 public:
  // Fails with "x11: cannot open display %q" when the server is not reachable.
  static base::Result<std::unique_ptr<Display>> Open(const std::string& name = "");
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // The RandR monitors of the default screen in server order; a single monitor spanning the
  // root window when the server has no RandR 1.5.
  base::Result<std::vector<MonitorInfo>> Monitors();
  // The root window's size.
  std::pair<int, int> RootSize();
  // The current cursor image. Fails when the server refuses it (for example when the cursor's
  // owner has gone away and the server enforces client security).
  base::Result<CursorImage> Cursor();
  // The pointer's position in root-window pixels.
  base::Result<PointerPos> Pointer();
  // Whether the connection broke (the server went away).
  bool Lost() const;
  // Whether the server offers shared-memory images (ShmGrabber may still fail when the server
  // runs on another host).
  bool HasShm();

  struct Impl;

 private:
  explicit Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class ShmGrabber;
  friend class ImageReader;
  friend class TestWindow;
  friend class EventWindow;
  friend class KeyWatch;
  friend class BarcodeClient;
  friend class XTestInjection;
  friend class Clipboard;
};

// What one wait on a grabber's connection found.
enum class GrabEvent {
  kChanged,        // damage, a new cursor image, or pointer movement (see the flags)
  kTimeout,        // nothing before the time-out (or Interrupt was called)
  kScreenChanged,  // the root window's geometry changed: the grab area is no longer valid
  kLost,           // the display connection broke
};

// Grabs one rectangle of the root window into a shared-memory image and reports what changed
// since the last wait, with its own display connection.
class ShmGrabber {
 public:
  // Fails with an error wrapping ErrNoShm when the server has no usable MIT-SHM (absent, or
  // not on this host), and with the display's error when it cannot be opened. The rectangle
  // must lie inside the root window.
  static base::Result<std::unique_ptr<ShmGrabber>> Open(int x, int y, int w, int h,
                                                        const std::string& display = "");
  ~ShmGrabber();
  ShmGrabber(const ShmGrabber&) = delete;
  ShmGrabber& operator=(const ShmGrabber&) = delete;

  // Waits up to timeout_ms for damage inside the rectangle, a cursor image change, pointer
  // movement or a screen change. Damage found is appended to Damage() in rectangle-local
  // pixels, clipped to the rectangle. The first wait after Open reports the whole rectangle.
  GrabEvent Wait(uint32_t timeout_ms);
  // Ends the wait in progress, or the next one if none is, with kTimeout. Safe from any thread
  // while the grabber lives. A wait may also end early once after an interrupt that came
  // between waits.
  void Interrupt();
  // Damage collected since ClearDamage, as (x, y, w, h) quadruples; DamageOverflow() tells
  // that more than max_rects rectangles arrived and the list was cut.
  const std::vector<std::array<int, 4>>& Damage() const { return damage_; }
  bool DamageOverflow() const { return overflow_; }
  void ClearDamage();
  // Whether the cursor image changed since the last TakeCursorChanged.
  bool TakeCursorChanged();
  // Whether the pointer moved since the last TakePointerMoved, and where it is.
  bool TakePointerMoved();
  PointerPos LastPointer() const { return pointer_; }

  // Reads the rectangle into the image. Fails when the connection broke or the server refused.
  base::Error Grab();
  // The image: rows of Stride() bytes, 4 bytes a pixel blue, green, red and an undefined byte.
  const uint8_t* Pixels() const;
  int Stride() const;
  int W() const { return w_; }
  int H() const { return h_; }

  base::Result<CursorImage> Cursor();
  bool Lost() const;

  // How often the pointer's position was asked of the server (for tests and diagnostics).
  int64_t PointerQueries() const { return pointer_queries_; }

  static constexpr size_t kMaxDamageRects = 64;

 private:
  struct Shm;
  ShmGrabber() = default;
  void Drain(bool& screen_changed);
  void PollPointer();

  std::unique_ptr<Display> dpy_;
  std::unique_ptr<Shm> shm_;
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  std::vector<std::array<int, 4>> damage_;
  bool overflow_ = false;
  bool cursor_changed_ = true;
  bool pointer_moved_ = true;
  bool first_ = true;
  PointerPos pointer_{-1, -1};
  int64_t last_pointer_poll_ns_ = 0;
  bool motion_seen_ = false;
  bool first_pointer_ = true;
  int64_t pointer_queries_ = 0;
};

// Sentinel: the server offers no usable shared-memory image transport.
extern const base::Error ErrNoShm;  // "x11: MIT-SHM unavailable"

// Reads rectangles of the root window with plain image requests: slow, but available on every
// server.
class ImageReader {
 public:
  static base::Result<std::unique_ptr<ImageReader>> Open(const std::string& display = "");
  ~ImageReader();
  // Copies the rectangle into dst as tight BGRA rows (4·w bytes each, alpha 255).
  base::Error Read(int x, int y, int w, int h, std::span<uint8_t> dst);
  Display& display() { return *dpy_; }

 private:
  ImageReader() = default;
  std::unique_ptr<Display> dpy_;
};

}  // namespace kestrova::x11
