#include "platform/x11/barcodeclient.h"

#include <X11/Xlib.h>

#include <vector>

#include "base/format.h"
#include "platform/x11/display_impl.h"

namespace kestrova::x11 {

base::Result<std::unique_ptr<BarcodeClient>> BarcodeClient::Open(int x, int y, int w, int h,
                                                                 uint32_t background,
                                                                 const std::string& display) {
  if (w <= 0 || h <= 0) return base::Fail(base::Errorf("x11: bad window size %dx%d", w, h));
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<BarcodeClient> c(new BarcodeClient());
  c->dpy_ = std::move(*d);
  ::Display* dpy = c->dpy_->impl_->dpy;
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = background;
  c->win_ = XCreateWindow(dpy, c->dpy_->impl_->root, x, y, static_cast<unsigned>(w),
                          static_cast<unsigned>(h), 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &attrs);
  c->gc_ = XCreateGC(dpy, c->win_, 0, nullptr);
  XMapRaised(dpy, c->win_);
  XSync(dpy, False);
  return c;
}

BarcodeClient::~BarcodeClient() {
  if (!dpy_ || dpy_->Lost()) return;
  ::Display* dpy = dpy_->impl_->dpy;
  XFreeGC(dpy, static_cast<GC>(gc_));
  XDestroyWindow(dpy, win_);
  XSync(dpy, False);
}

void BarcodeClient::Fill(int x, int y, int w, int h, uint32_t rgb) {
  ::Display* dpy = dpy_->impl_->dpy;
  XSetForeground(dpy, static_cast<GC>(gc_), rgb);
  XFillRectangle(dpy, win_, static_cast<GC>(gc_), x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h));
}

void BarcodeClient::DrawStamp(int x, int y, const Stamp& s) {
  const auto bits = EncodeBarcode(s);
  std::vector<XRectangle> white;
  for (int i = 0; i < kBarcodeBits; ++i) {
    if (!bits[static_cast<size_t>(i)]) continue;
    white.push_back(XRectangle{static_cast<short>(x + (i % kBarcodeCols) * kBarcodeCell),
                               static_cast<short>(y + (i / kBarcodeCols) * kBarcodeCell),
                               kBarcodeCell, kBarcodeCell});
  }
  Fill(x, y, kBarcodeWidth, kBarcodeHeight, 0x000000);
  ::Display* dpy = dpy_->impl_->dpy;
  XSetForeground(dpy, static_cast<GC>(gc_), 0xFFFFFF);
  XFillRectangles(dpy, win_, static_cast<GC>(gc_), white.data(), static_cast<int>(white.size()));
}

base::Error BarcodeClient::Flush() {
  if (dpy_->Lost()) return base::Error::New("x11: display connection lost");
  XSync(dpy_->impl_->dpy, False);
  return base::Error();
}

}  // namespace kestrova::x11
