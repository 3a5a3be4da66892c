#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "platform/overlaywin/window.h"
#include "platform/procinfo/procinfo.h"
#include "platform/x11/inputwatch.h"
#include "platform/x11/ownconn.h"

namespace kestrova::overlaywin {

namespace {

using x11::internal::Trap;

constexpr const char* kClassName = "KestrovaAnnotateOverlay";

short clampShort(int64_t v) { return static_cast<short>(std::clamp<int64_t>(v, -32768, 32767)); }

// The process id of the client that made window w, as the server knows it (0 if unknown).
pid_t windowPid(::Display* dpy, ::Window w) {
  XResClientIdSpec spec{};
  spec.client = w;
  spec.mask = XRES_CLIENT_ID_PID_MASK;
  long n = 0;
  XResClientIdValue* ids = nullptr;
  Status st = 0;
  const int code = Trap(dpy, [&] { st = XResQueryClientIds(dpy, 1, &spec, &n, &ids); });
  pid_t pid = 0;
  if (code == 0 && st == Success) {
    for (long i = 0; i < n; ++i) {
      const pid_t p = XResGetClientPid(&ids[i]);
      if (p > 0) pid = p;
    }
  }
  if (ids) XResClientIdsDestroy(n, ids);
  return pid;
}

// The effective uid of pid from /proc/PID/status; -1 when it cannot be read.
int64_t effectiveUid(pid_t pid) {
  std::ifstream in(base::Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    int64_t real = -1, eff = -1;
    if (fields >> real >> eff) return eff;
    return -1;
  }
  return -1;
}

class X11Window final : public Window {
 public:
  ~X11Window() override {
    Destroy();
    x11::internal::CloseConn(c_);
    if (efd_ >= 0) ::close(efd_);
    if (tfd_ >= 0) ::close(tfd_);
  }

  base::Error open(const std::string& display) {
    auto c = x11::internal::OpenConn(display);
    if (!c) return c.error();
    c_ = std::move(*c);
    ::Display* dpy = c_->dpy;
    int ev = 0, err = 0;
    if (!XShapeQueryExtension(dpy, &ev, &err)) {
      return base::Error::New("x11: the server has no SHAPE extension");
    }
    if (!XResQueryExtension(dpy, &ev, &err)) return x11::ErrNoXRes;
    if (XRRQueryExtension(dpy, &rr_event_, &err)) {
      XRRSelectInput(dpy, c_->root, RRScreenChangeNotifyMask);
    } else {
      rr_event_ = -1;
    }
    XSelectInput(dpy, c_->root, StructureNotifyMask);
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd_ < 0) return base::Error::FromErrno(errno, "eventfd");
    tfd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tfd_ < 0) return base::Error::FromErrno(errno, "timerfd_create");
    active_ = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    state_ = XInternAtom(dpy, "_NET_WM_STATE", False);
    hidden_ = XInternAtom(dpy, "_NET_WM_STATE_HIDDEN", False);
    XFlush(dpy);
    return base::Error();
  }

  base::Result<Rect> VirtualDesktop() override {
    ::Display* dpy = c_->dpy;
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, bw = 0, depth = 0;
    Status ok = 0;
    const int code =
        Trap(dpy, [&] { ok = XGetGeometry(dpy, c_->root, &root, &x, &y, &w, &h, &bw, &depth); });
    if (code != 0 || ok == 0 || c_->lost.load()) {
      return base::Fail(base::Errorf("XGetGeometry of the root window: X error %d", code));
    }
    return Rect{0, 0, static_cast<int64_t>(w), static_cast<int64_t>(h)};
  }

  base::Error Create(const Rect& r) override {
    ::Display* dpy = c_->dpy;
    XVisualInfo vi{};
    if (!XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &vi)) {
      return base::Error::New("no 32-bit TrueColor visual");
    }
    visual_ = vi;
    cmap_ = XCreateColormap(dpy, c_->root, vi.visual, AllocNone);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.colormap = cmap_;
    a.border_pixel = 0;
    a.background_pixmap = None;
    const int code = Trap(dpy, [&] {
      win_ = XCreateWindow(dpy, c_->root, static_cast<int>(r.MinX), static_cast<int>(r.MinY),
                           static_cast<unsigned>(r.Width()), static_cast<unsigned>(r.Height()), 0,
                           32, InputOutput, vi.visual,
                           CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixmap, &a);
    });
    if (code != 0 || win_ == 0) {
      win_ = 0;
      return base::Errorf("XCreateWindow failed with X error %d", code);
    }
    XStoreName(dpy, win_, kClassName);
    XClassHint cls{const_cast<char*>(kClassName), const_cast<char*>(kClassName)};
    XSetClassHint(dpy, win_, &cls);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(dpy, win_, &hints);
    // Clicks go through everywhere; nothing shows until the first frame sets the ink's shape.
    XShapeCombineRectangles(dpy, win_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineRectangles(dpy, win_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    if (Trap(dpy, [] {}) != 0 || c_->lost.load()) {
      return base::Error::New("shaping the window failed");
    }
    return base::Error();
  }

  uintptr_t Handle() const override { return win_; }

  base::Error SetOpacity(uint8_t alpha) override {
    ::Display* dpy = c_->dpy;
    const unsigned long v = static_cast<unsigned long>(0xFFFFFFFFull * alpha / 255);
    const int code = Trap(dpy, [&] {
      XChangeProperty(dpy, win_, XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&v), 1);
    });
    if (code != 0) return base::Errorf("XChangeProperty failed with X error %d", code);
    return base::Error();
  }

  base::Error NewBitmap(int64_t w, int64_t h) override {
    ::Display* dpy = c_->dpy;
    Pixmap pix = 0, mask = 0;
    const int code = Trap(dpy, [&] {
      pix = XCreatePixmap(dpy, win_, static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
      mask = XCreatePixmap(dpy, win_, static_cast<unsigned>(w), static_cast<unsigned>(h), 1);
    });
    if (code != 0 || pix == 0 || mask == 0) {
      Trap(dpy, [&] {
        if (pix) XFreePixmap(dpy, pix);
        if (mask) XFreePixmap(dpy, mask);
      });
      return base::Errorf("XCreatePixmap failed with X error %d", code);
    }
    freeBitmap();
    pix_ = pix;
    mask_ = mask;
    bw_ = w;
    bh_ = h;
    gc_ = XCreateGC(dpy, pix_, 0, nullptr);
    mgc_ = XCreateGC(dpy, mask_, 0, nullptr);
    Clear();
    return base::Error();
  }

  base::Error Move(const Rect& r) override {
    ::Display* dpy = c_->dpy;
    const int code = Trap(dpy, [&] {
      XMoveResizeWindow(dpy, win_, static_cast<int>(r.MinX), static_cast<int>(r.MinY),
                        static_cast<unsigned>(r.Width()), static_cast<unsigned>(r.Height()));
    });
    if (code != 0) return base::Errorf("XMoveResizeWindow failed with X error %d", code);
    return base::Error();
  }

  base::Error StartTimer(base::Duration period) override {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    itimerspec spec{};
    spec.it_interval.tv_sec = ns / 1'000'000'000;
    spec.it_interval.tv_nsec = ns % 1'000'000'000;
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(tfd_, 0, &spec, nullptr) != 0) {
      return base::Error::FromErrno(errno, "timerfd_settime");
    }
    return base::Error();
  }

  Message Next() override {
    ::Display* dpy = c_->dpy;
    for (;;) {
      {
        std::lock_guard lock(qmu_);
        if (!queue_.empty()) {
          const Message m = queue_.front();
          queue_.pop_front();
          return m;
        }
      }
      while (!c_->lost.load() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (rr_event_ >= 0 && ev.type == rr_event_ + RRScreenChangeNotify) {
          XRRUpdateConfiguration(&ev);
          display_changed_ = true;
        } else if (ev.type == ConfigureNotify && ev.xconfigure.window == c_->root) {
          XRRUpdateConfiguration(&ev);
          display_changed_ = true;
        }
      }
      if (c_->lost.load()) return Message::kQuit;
      if (display_changed_) {
        display_changed_ = false;
        return Message::kDisplayChange;
      }
      if (timer_due_) {
        timer_due_ = false;
        return Message::kTimer;
      }
      if (XEventsQueued(dpy, QueuedAlready) > 0) continue;
      pollfd fds[3] = {{ConnectionNumber(dpy), POLLIN, 0}, {efd_, POLLIN, 0}, {tfd_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return Message::kQuit;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return Message::kQuit;
      uint64_t n = 0;
      if ((fds[1].revents & POLLIN) != 0) {
        base::IgnoreError(readCounter(efd_, &n), "the queue itself tells what was posted");
      }
      if ((fds[2].revents & POLLIN) != 0 && !readCounter(tfd_, &n) && n > 0) {
        timer_due_ = true;
      }
    }
  }

  base::Error Post(Message m) override {
    {
      std::lock_guard lock(qmu_);
      queue_.push_back(m);
    }
    const uint64_t one = 1;
    if (::write(efd_, &one, sizeof one) < 0 && errno != EAGAIN) {
      return base::Error::FromErrno(errno, "write eventfd");
    }
    return base::Error();
  }

  void Show() override {
    if (win_ == 0) return;
    XMapRaised(c_->dpy, win_);
    XFlush(c_->dpy);
  }
  void Hide() override {
    if (win_ == 0) return;
    // An empty shape, so that showing the window again never flashes the ink of old marks.
    XShapeCombineRectangles(c_->dpy, win_, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XUnmapWindow(c_->dpy, win_);
    // Suppress promises the ink is gone when it returns: wait for the server.
    XSync(c_->dpy, False);
  }
  void Raise() override {
    if (win_ == 0) return;
    XRaiseWindow(c_->dpy, win_);
    XFlush(c_->dpy);
  }

  void Clear() override {
    if (pix_ == 0) return;
    ::Display* dpy = c_->dpy;
    XSetForeground(dpy, gc_, 0);
    XFillRectangle(dpy, pix_, gc_, 0, 0, static_cast<unsigned>(bw_), static_cast<unsigned>(bh_));
    XSetForeground(dpy, mgc_, 0);
    XFillRectangle(dpy, mask_, mgc_, 0, 0, static_cast<unsigned>(bw_), static_cast<unsigned>(bh_));
  }

  bool Polyline(std::span<const Point> points, int width, ColorRef colour) override {
    if (pix_ == 0 || points.empty()) return false;
    ::Display* dpy = c_->dpy;
    std::vector<XPoint> xp;
    xp.reserve(points.size());
    for (const Point& p : points) xp.push_back({clampShort(p.X), clampShort(p.Y)});
    XSetLineAttributes(dpy, gc_, static_cast<unsigned>(width), LineSolid, CapRound, JoinRound);
    XSetLineAttributes(dpy, mgc_, static_cast<unsigned>(width), LineSolid, CapRound, JoinRound);
    XSetForeground(dpy, gc_, pixel(colour));
    XSetForeground(dpy, mgc_, 1);
    XDrawLines(dpy, pix_, gc_, xp.data(), static_cast<int>(xp.size()), CoordModeOrigin);
    XDrawLines(dpy, mask_, mgc_, xp.data(), static_cast<int>(xp.size()), CoordModeOrigin);
    return true;
  }

  bool Disc(Point centre, int diameter, ColorRef colour) override {
    if (pix_ == 0) return false;
    ::Display* dpy = c_->dpy;
    const int half = diameter / 2;
    const short x = clampShort(centre.X - half), y = clampShort(centre.Y - half);
    const auto d = static_cast<unsigned>(2 * half);
    XSetForeground(dpy, gc_, pixel(colour));
    XSetForeground(dpy, mgc_, 1);
    XFillArc(dpy, pix_, gc_, x, y, d, d, 0, 360 * 64);
    XFillArc(dpy, mask_, mgc_, x, y, d, d, 0, 360 * 64);
    return true;
  }

  void Erase(const Rect& r) override {
    if (pix_ == 0) return;
    const int64_t x0 = std::clamp<int64_t>(r.MinX, 0, bw_),
                  x1 = std::clamp<int64_t>(r.MaxX, 0, bw_);
    const int64_t y0 = std::clamp<int64_t>(r.MinY, 0, bh_),
                  y1 = std::clamp<int64_t>(r.MaxY, 0, bh_);
    if (x0 >= x1 || y0 >= y1) return;
    ::Display* dpy = c_->dpy;
    XSetForeground(dpy, gc_, 0);
    XSetForeground(dpy, mgc_, 0);
    XFillRectangle(dpy, pix_, gc_, static_cast<int>(x0), static_cast<int>(y0),
                   static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
    XFillRectangle(dpy, mask_, mgc_, static_cast<int>(x0), static_cast<int>(y0),
                   static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
  }

  base::Error Present() override {
    if (pix_ == 0 || win_ == 0) return base::Error::New("no bitmap");
    ::Display* dpy = c_->dpy;
    // Without a compositing manager the window is opaque: only the ink may be part of it.
    XShapeCombineMask(dpy, win_, ShapeBounding, 0, 0, mask_, ShapeSet);
    XCopyArea(dpy, pix_, win_, gc_, 0, 0, static_cast<unsigned>(bw_), static_cast<unsigned>(bh_), 0,
              0);
    XFlush(dpy);
    if (c_->lost.load()) return base::Error::New("x11: display connection lost");
    return base::Error();
  }

  void Destroy() override {
    if (!c_) return;
    ::Display* dpy = c_->dpy;
    if (c_->lost.load()) {
      win_ = pix_ = mask_ = cmap_ = 0;
      gc_ = mgc_ = nullptr;
      return;
    }
    freeBitmap();
    if (win_ != 0) XDestroyWindow(dpy, win_);
    if (cmap_ != 0) XFreeColormap(dpy, cmap_);
    win_ = cmap_ = 0;
    Trap(dpy, [] {});
  }

  base::Result<std::vector<NativeWindow>> OwnWindows() override {
    ::Display* dpy = c_->dpy;
    const pid_t self = ::getpid();
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Status ok = 0;
    const int code =
        Trap(dpy, [&] { ok = XQueryTree(dpy, c_->root, &root, &parent, &children, &n); });
    if (code != 0 || ok == 0) {
      if (children) XFree(children);
      return base::Fail(base::Errorf("XQueryTree of the root window: X error %d", code));
    }
    std::vector<::Window> tops(children, children + n);
    if (children) XFree(children);
    std::vector<NativeWindow> out;
    for (::Window top : tops) {
      if (top == win_) continue;
      XWindowAttributes a{};
      if (!attributes(top, &a) || a.map_state != IsViewable || a.c_class == InputOnly) continue;
      ::Window client = windowPid(dpy, top) == self ? top : ownChild(top, self);
      if (client == 0 || hiddenState(client)) continue;
      NativeWindow nw;
      nw.Handle = client;
      nw.Bounds =
          Rect{a.x, a.y, a.x + a.width + 2 * a.border_width, a.y + a.height + 2 * a.border_width};
      nw.BoundsKnown = true;
      out.push_back(nw);
    }
    return out;
  }

  Foreground ForegroundProcess() override {
    Foreground fg;
    const ::Window w = foregroundWindow();
    if (w == 0) return fg;
    const pid_t pid = windowPid(c_->dpy, w);
    if (pid <= 0) return fg;
    if (pid == ::getpid()) {
      fg.Known = fg.Own = true;
      return fg;
    }
    base::Result<std::string> exe = procinfo::Exe(pid);
    if (!exe) return fg;
    fg.Known = true;
    fg.Image = *exe;
    const int64_t euid = effectiveUid(pid);
    if (euid < 0) return fg;
    fg.ElevationKnown = true;
    fg.Elevated = euid != static_cast<int64_t>(::geteuid());
    return fg;
  }

 private:
  static base::Error readCounter(int fd, uint64_t* n) {
    if (::read(fd, n, sizeof *n) != static_cast<ssize_t>(sizeof *n)) {
      return base::Error::FromErrno(errno, "read");
    }
    return base::Error();
  }

  unsigned long pixel(ColorRef c) const {
    const auto put = [](unsigned long mask, unsigned v) -> unsigned long {
      if (mask == 0) return 0;
      const int shift = std::countr_zero(mask);
      const int bits = std::popcount(mask);
      const unsigned long scaled = bits >= 8 ? (static_cast<unsigned long>(v) << (bits - 8))
                                             : (static_cast<unsigned long>(v) >> (8 - bits));
      return (scaled << shift) & mask;
    };
    const unsigned long rgb_mask = visual_.red_mask | visual_.green_mask | visual_.blue_mask;
    return (0xFFFFFFFFul & ~rgb_mask) | put(visual_.red_mask, c & 0xFF) |
           put(visual_.green_mask, (c >> 8) & 0xFF) | put(visual_.blue_mask, (c >> 16) & 0xFF);
  }

  void freeBitmap() {
    ::Display* dpy = c_->dpy;
    if (gc_) XFreeGC(dpy, gc_);
    if (mgc_) XFreeGC(dpy, mgc_);
    if (pix_) XFreePixmap(dpy, pix_);
    if (mask_) XFreePixmap(dpy, mask_);
    gc_ = mgc_ = nullptr;
    pix_ = mask_ = 0;
  }

  bool attributes(::Window w, XWindowAttributes* a) {
    Status ok = 0;
    const int code = Trap(c_->dpy, [&] { ok = XGetWindowAttributes(c_->dpy, w, a); });
    return code == 0 && ok != 0;
  }

  // The viewable child of a window manager's frame that this process made; 0 if none.
  ::Window ownChild(::Window frame, pid_t self) {
    ::Display* dpy = c_->dpy;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Status ok = 0;
    const int code = Trap(dpy, [&] { ok = XQueryTree(dpy, frame, &root, &parent, &children, &n); });
    ::Window found = 0;
    if (code == 0 && ok != 0) {
      for (unsigned i = 0; i < n && found == 0; ++i) {
        XWindowAttributes a{};
        if (attributes(children[i], &a) && a.map_state == IsViewable &&
            windowPid(dpy, children[i]) == self) {
          found = children[i];
        }
      }
    }
    if (children) XFree(children);
    return found;
  }

  bool hiddenState(::Window w) {
    ::Display* dpy = c_->dpy;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    bool hidden = false;
    const int code = Trap(dpy, [&] {
      XGetWindowProperty(dpy, w, state_, 0, 64, False, XA_ATOM, &type, &format, &n, &after, &data);
    });
    if (code == 0 && data != nullptr && type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const unsigned long*>(data);
      hidden = std::find(atoms, atoms + n, hidden_) != atoms + n;
    }
    if (data) XFree(data);
    return hidden;
  }

  // _NET_ACTIVE_WINDOW when a window manager publishes one, else the window with the focus.
  ::Window foregroundWindow() {
    ::Display* dpy = c_->dpy;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window found = 0;
    const int code = Trap(dpy, [&] {
      XGetWindowProperty(dpy, c_->root, active_, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                         &data);
    });
    if (code == 0 && data != nullptr && type == XA_WINDOW && format == 32 && n == 1) {
      found = static_cast<::Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    if (found != 0) return found;
    ::Window focus = 0;
    int revert = 0;
    Trap(dpy, [&] { XGetInputFocus(dpy, &focus, &revert); });
    if (focus == None || focus == PointerRoot || focus == c_->root) return 0;
    return focus;
  }

  std::unique_ptr<x11::Display::Impl> c_;
  int efd_ = -1, tfd_ = -1;
  int rr_event_ = -1;
  std::mutex qmu_;
  std::deque<Message> queue_;
  bool display_changed_ = false, timer_due_ = false;
  XVisualInfo visual_{};
  Colormap cmap_ = 0;
  ::Window win_ = 0;
  Pixmap pix_ = 0, mask_ = 0;
  GC gc_ = nullptr, mgc_ = nullptr;
  int64_t bw_ = 0, bh_ = 0;
  Atom active_ = 0, state_ = 0, hidden_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<Window>> NewX11Window(const std::string& display) {
  auto w = std::make_unique<X11Window>();
  if (base::Error e = w->open(display)) return base::Fail(e);
  return std::unique_ptr<Window>(std::move(w));
}

}  // namespace kestrova::overlaywin
