// The guard's window functions on an X display. Frames are measured in root-window pixels,
// which are the virtual desktop's physical pixels on X; a window that is not mapped yet
// measures to the geometry it was created with, so that it can be protected before it is
// first shown.
#include "agent/guard/guard.h"
#include "platform/x11/inputwatch.h"

namespace kestrova::guard {

namespace {

class X11Windows final : public WindowAPI {
 public:
  X11Windows(std::unique_ptr<x11::WindowInfo> info, bool children)
      : info_(std::move(info)), children_(children) {}
  base::Result<Rect> frameBounds(Handle hwnd) override {
    auto r = info_->FrameBounds(hwnd);
    if (!r) return base::Fail(r.error());
    return Rect{r->min_x, r->min_y, r->max_x, r->max_y}.Canon();
  }
  bool isWindow(Handle hwnd) override { return info_->IsWindow(hwnd); }
  bool ownTopLevel(Handle hwnd) override {
    return info_->OwnTopLevel(hwnd) || (children_ && info_->ChildTopLevel(hwnd));
  }

 private:
  std::unique_ptr<x11::WindowInfo> info_;
  const bool children_;
};

}  // namespace

base::Result<std::unique_ptr<WindowAPI>> OpenX11Windows(bool children) {
  auto info = x11::WindowInfo::Open();
  if (!info) return base::Fail(info.error());
  return std::unique_ptr<WindowAPI>(std::make_unique<X11Windows>(std::move(*info), children));
}

}  // namespace kestrova::guard
