// The page tests' picture of a window, read from the test display. Include it last: Xlib's
// macros (None, Bool, Status) would break headers after it.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>

#include "base/error.h"
#include "platform/png/png.h"

namespace kestrova::webview {

// The window's pixels as RGBA, read from the X server (the test display has no compositor,
// so a mapped, unobscured window's contents are on the screen).
inline base::Result<png::Image> Grab(uint64_t window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return base::Fail(base::Error::New("cannot open the display"));
  XWindowAttributes a;
  png::Image out;
  if (XGetWindowAttributes(dpy, window, &a) != 0 && a.map_state == IsViewable) {
    XImage* img = XGetImage(dpy, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img != nullptr) {
      out.w = a.width;
      out.h = a.height;
      out.rgba.resize(static_cast<size_t>(out.w) * out.h * 4);
      for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          uint8_t* d = &out.rgba[(static_cast<size_t>(y) * out.w + x) * 4];
          d[0] = static_cast<uint8_t>((p & img->red_mask) >> 16);
          d[1] = static_cast<uint8_t>((p & img->green_mask) >> 8);
          d[2] = static_cast<uint8_t>(p & img->blue_mask);
          d[3] = 255;
        }
      }
      XDestroyImage(img);
    }
  }
  XCloseDisplay(dpy);
  if (out.w == 0) return base::Fail(base::Error::New("the window is not viewable"));
  return out;
}

}  // namespace kestrova::webview
