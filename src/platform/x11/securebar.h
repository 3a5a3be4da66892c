// A narrow bar at the top centre of the screen that shows a few lines of text to the person at
// the computer: never focused, clicks pass through it, kept above other windows (raised every
// second) and slightly translucent. It lives on a thread of its own with its own connection;
// other threads reach it only by handing over texts and asking it to close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::x11 {

extern const base::Error ErrBarAlreadyShown;    // "indicator already shown"
extern const base::Error ErrBarGone;            // "indicator window is gone"
extern const base::Error ErrBarNotShownInTime;  // "indicator text not shown in time"
extern const base::Error ErrBarClosed;          // "indicator window closed"
extern const base::Error ErrBarDidNotClose;     // "indicator window did not close"
extern const base::Error ErrBarFonts;           // "indicator: GDI objects"

// One line: before, the code (in the monospaced face and its own colour), after. A note line
// is smaller and dimmer.
struct BarRow {
  std::string before, code, after;
  bool note = false;
};

// Where the bar sits, in root pixels.
struct BarGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The bar's size for rows whose widest measures widest_px at dpi on a screen screen_w wide:
// every length is scaled by dpi/96 (the frame's 2 pixels excepted).
BarGeometry LayoutBar(int dpi, int screen_w, int widest_px, const std::vector<bool>& notes);

class SecureBar {
 public:
  // Maps the bar with rows on display (empty: $DISPLAY); the text is painted as soon as the
  // server shows the window (Show waits for a text to be painted). The
  // DPI is the server's Xft.dpi resource, else 96. One bar per process: ErrBarAlreadyShown
  // while another lives. Errors: "indicator text: %w" (a piece holds a NUL or is not UTF-8),
  // "indicator window: %w", ErrBarFonts.
  static base::Result<std::unique_ptr<SecureBar>> Start(const std::vector<BarRow>& rows,
                                                        const std::string& display = "");
  ~SecureBar();  // Close
  SecureBar(const SecureBar&) = delete;
  SecureBar& operator=(const SecureBar&) = delete;

  // Replaces the text and waits up to limit (real time) until the bar was drawn with it and
  // the server has it. A text handed over while another is pending is drawn once and ends
  // both waits. Errors: "indicator text: %w", ErrBarGone, ErrBarNotShownInTime, ErrBarClosed.
  base::Error Show(const std::vector<BarRow>& rows, base::Duration limit);
  // Closes the window and waits up to 2 s for the bar's thread; at once when it has already
  // ended. ErrBarDidNotClose after that.
  base::Error Close();
  // Ends when the bar's thread has ended.
  const base::Context& Done() const;

  // For tests: the window id, its geometry, the DPI in use.
  uintptr_t Window() const;
  BarGeometry Geometry() const;
  int Dpi() const;

  struct State;

 private:
  explicit SecureBar(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kestrova::x11
