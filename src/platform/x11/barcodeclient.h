// A drawing X client for media tests and benchmarks: one borderless window, above everything
// else, on which the caller paints rectangles and frame stamps (barcode.h) in batches. Each
// batch reaches the server as a whole when Flush returns, so the time taken just before the
// batch is when the picture was drawn.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/x11/barcode.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

class BarcodeClient {
 public:
  // Maps a w×h window at (x, y) of the root window, filled with background (0xRRGGBB).
  static base::Result<std::unique_ptr<BarcodeClient>> Open(int x, int y, int w, int h,
                                                           uint32_t background,
                                                           const std::string& display = "");
  ~BarcodeClient();
  BarcodeClient(const BarcodeClient&) = delete;
  BarcodeClient& operator=(const BarcodeClient&) = delete;

  // Queues a fill of a rectangle of the window with 0xRRGGBB.
  void Fill(int x, int y, int w, int h, uint32_t rgb);
  // Queues s as a barcode whose top-left corner is at window (x, y).
  void DrawStamp(int x, int y, const Stamp& s);
  // Sends what was queued and waits until the server has drawn it. Fails once the server went
  // away.
  base::Error Flush();

 private:
  BarcodeClient() = default;
  std::unique_ptr<Display> dpy_;
  unsigned long win_ = 0;
  void* gc_ = nullptr;
};

}  // namespace kestrova::x11
