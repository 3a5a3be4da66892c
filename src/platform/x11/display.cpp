#include "platform/x11/display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/x11/display_impl.h"

namespace kestrova::x11 {

const base::Error ErrNoShm = base::Error::New("x11: MIT-SHM unavailable");

namespace {

// Xlib reports protocol errors through one process-wide handler; the default one ends the
// process. Ours records the first error on the thread that synchronised with the server, which
// is the thread that made the request, since every connection here has one user.
thread_local int* trap_slot = nullptr;

int OnXError(::Display*, XErrorEvent* ev) {
  if (trap_slot != nullptr && *trap_slot == 0) *trap_slot = ev->error_code;
  return 0;
}

// The default I/O error handler ends the process before the per-display exit handler runs,
// and so does the toolkit's; Xlib calls it on whichever thread noticed the broken connection.
int OnIOError(::Display*) { return 0; }

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(OnXError);
  });
  // At every open: the toolkit installs its own when it starts, which may be after the first.
  XSetIOErrorHandler(OnIOError);
}

// One colour channel of a pixel scaled to 8 bits, from the visual's mask.
uint8_t Channel(unsigned long p, unsigned long mask) {
  if (mask == 0) return 0;
  const int shift = __builtin_ctzl(mask);
  const unsigned long max = mask >> shift;
  return static_cast<uint8_t>(((p & mask) >> shift) * 255 / max);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

namespace internal {
// A broken connection ends the process by default; marking the display lost instead lets the
// capturer report the loss and open a new connection. Xlib locks the connection for the exit it
// expects, for the thread that noticed: given back, closing it on another thread does not wait
// forever.
void MarkConnLost(::Display* dpy, void* impl) {
  XUnlockDisplay(dpy);
  static_cast<Display::Impl*>(impl)->lost.store(true);
}

int TrapErrors(::Display* dpy, void (*f)(void*), void* arg) {
  int code = 0;
  int* saved = trap_slot;
  trap_slot = &code;
  f(arg);
  XSync(dpy, False);
  trap_slot = saved;
  return code;
}
}  // namespace internal

std::vector<uint32_t> CursorWords(std::span<const unsigned long> slots) {
  std::vector<uint32_t> out(slots.size());
  for (size_t i = 0; i < slots.size(); i++) out[i] = static_cast<uint32_t>(slots[i] & 0xFFFFFFFFu);
  return out;
}

void PremultipliedToStraightBGRA(std::span<const uint32_t> argb, std::span<uint8_t> out) {
  const size_t n = std::min(argb.size(), out.size() / 4);
  for (size_t i = 0; i < n; i++) {
    const uint32_t p = argb[i];
    const uint32_t a = p >> 24;
    uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    if (a == 0) {
      r = g = b = 0;
    } else if (a < 255) {
      // Round to nearest; a channel above alpha cannot come from a valid premultiplication.
      r = std::min<uint32_t>(255, (r * 255 + a / 2) / a);
      g = std::min<uint32_t>(255, (g * 255 + a / 2) / a);
      b = std::min<uint32_t>(255, (b * 255 + a / 2) / a);
    }
    uint8_t* o = out.data() + 4 * i;
    o[0] = static_cast<uint8_t>(b);
    o[1] = static_cast<uint8_t>(g);
    o[2] = static_cast<uint8_t>(r);
    o[3] = static_cast<uint8_t>(a);
  }
}

Display::Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Display::~Display() {
  if (impl_ && impl_->dpy) XCloseDisplay(impl_->dpy);
}

base::Result<std::unique_ptr<Display>> Display::Open(const std::string& name) {
  InstallHandlers();
  ::Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (dpy == nullptr) {
    const char* env = std::getenv("DISPLAY");
    return base::Fail(base::Errorf("x11: cannot open display %q",
                                   name.empty() ? std::string(env ? env : "") : name));
  }
  auto impl = std::make_unique<Impl>();
  impl->dpy = dpy;
  impl->root = DefaultRootWindow(dpy);
  XSetIOErrorExitHandler(dpy, internal::MarkConnLost, impl.get());
  return std::unique_ptr<Display>(new Display(std::move(impl)));
}

bool Display::Lost() const { return impl_->lost.load(); }

bool Display::HasShm() { return XShmQueryExtension(impl_->dpy) == True; }

std::pair<int, int> Display::RootSize() {
  const int s = DefaultScreen(impl_->dpy);
  return {DisplayWidth(impl_->dpy, s), DisplayHeight(impl_->dpy, s)};
}

base::Result<std::vector<MonitorInfo>> Display::Monitors() {
  if (Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  std::vector<MonitorInfo> out;
  int ev = 0, err = 0, major = 0, minor = 0;
  bool randr15 = XRRQueryExtension(impl_->dpy, &ev, &err) &&
                 XRRQueryVersion(impl_->dpy, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 5));
  if (randr15) {
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(impl_->dpy, impl_->root, True, &n);
    for (int i = 0; mons != nullptr && i < n; i++) {
      MonitorInfo m;
      char* name = mons[i].name != None ? XGetAtomName(impl_->dpy, mons[i].name) : nullptr;
      m.name = name ? name : base::Sprintf("monitor-%d", i);
      if (name) XFree(name);
      m.x = mons[i].x;
      m.y = mons[i].y;
      m.w = mons[i].width;
      m.h = mons[i].height;
      m.primary = mons[i].primary != 0;
      out.push_back(std::move(m));
    }
    if (mons) XRRFreeMonitors(mons);
  }
  if (out.empty()) {
    auto [w, h] = RootSize();
    out.push_back(MonitorInfo{"screen", 0, 0, w, h, false});
  }
  if (Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  return out;
}

base::Result<CursorImage> Display::Cursor() {
  int ev = 0, err = 0;
  if (!XFixesQueryExtension(impl_->dpy, &ev, &err)) {
    return base::Fail(base::Error::New("x11: XFIXES unavailable"));
  }
  XFixesCursorImage* img = XFixesGetCursorImage(impl_->dpy);
  if (img == nullptr) return base::Fail(base::Error::New("x11: cursor image unavailable"));
  CursorImage out;
  out.w = img->width;
  out.h = img->height;
  out.xhot = img->xhot;
  out.yhot = img->yhot;
  out.serial = img->cursor_serial;
  out.argb = CursorWords(std::span<const unsigned long>(
      img->pixels, static_cast<size_t>(img->width) * static_cast<size_t>(img->height)));
  XFree(img);
  return out;
}

base::Result<PointerPos> Display::Pointer() {
  ::Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(impl_->dpy, impl_->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) ||
      Lost()) {
    return base::Fail(base::Error::New("x11: pointer position unavailable"));
  }
  return PointerPos{rx, ry};
}

// ---- ShmGrabber ----

struct ShmGrabber::Shm {
  ::Display* dpy = nullptr;
  XShmSegmentInfo info{};
  XImage* image = nullptr;
  bool attached = false;
  ::Damage damage = 0;
  XserverRegion region = 0;
  int damage_event = 0;
  int fixes_event = 0;
  int randr_event = 0;
  // The input extension's major opcode when raw pointer motion is selected on the root, else -1.
  int xi_opcode = -1;
  // Interrupt() makes it readable; Wait polls it beside the connection.
  int wake_fd = -1;
  ~Shm() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (dpy != nullptr && attached) XShmDetach(dpy, &info);
    if (image != nullptr) XDestroyImage(image);
    if (info.shmaddr != nullptr && info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
    if (dpy != nullptr && region != 0) XFixesDestroyRegion(dpy, region);
    if (dpy != nullptr && damage != 0) XDamageDestroy(dpy, damage);
  }
};

ShmGrabber::~ShmGrabber() {
  if (dpy_ && dpy_->Lost() && shm_) {
    // Requests on a dead connection do nothing useful; only the local memory is freed.
    shm_->attached = false;
    shm_->damage = 0;
    shm_->region = 0;
  }
  shm_.reset();
}

base::Result<std::unique_ptr<ShmGrabber>> ShmGrabber::Open(int x, int y, int w, int h,
                                                           const std::string& display) {
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<ShmGrabber> g(new ShmGrabber());
  g->dpy_ = std::move(*d);
  ::Display* dpy = g->dpy_->impl_->dpy;
  const ::Window root = g->dpy_->impl_->root;
  auto [rw, rh] = g->dpy_->RootSize();
  if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > rw || y + h > rh) {
    return base::Fail(
        base::Errorf("x11: grab area %dx%d+%d+%d outside the %dx%d screen", w, h, x, y, rw, rh));
  }
  g->x_ = x, g->y_ = y, g->w_ = w, g->h_ = h;
  g->shm_ = std::make_unique<Shm>();
  Shm& s = *g->shm_;
  s.dpy = dpy;
  s.info.shmaddr = nullptr;
  s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wake_fd < 0) {
    return base::Fail(base::Errorf("x11: %w", base::Error::FromErrno(errno, "eventfd")));
  }
  if (!XShmQueryExtension(dpy)) {
    return base::Fail(base::Errorf("x11: %w", ErrNoShm));
  }
  const int scr = DefaultScreen(dpy);
  s.image = XShmCreateImage(dpy, DefaultVisual(dpy, scr), DefaultDepth(dpy, scr), ZPixmap, nullptr,
                            &s.info, w, h);
  if (s.image == nullptr || s.image->bits_per_pixel != 32) {
    return base::Fail(base::Errorf("x11: shared image of depth %d unusable: %w",
                                   DefaultDepth(dpy, scr), ErrNoShm));
  }
  s.info.shmid =
      shmget(IPC_PRIVATE, static_cast<size_t>(s.image->bytes_per_line) * h, IPC_CREAT | 0600);
  if (s.info.shmid < 0) {
    return base::Fail(
        base::Errorf("x11: shmget: %w: %w", base::Error::FromErrno(errno, "shmget"), ErrNoShm));
  }
  s.info.shmaddr = static_cast<char*>(shmat(s.info.shmid, nullptr, 0));
  if (s.info.shmaddr == reinterpret_cast<char*>(-1)) {
    const int e = errno;
    shmctl(s.info.shmid, IPC_RMID, nullptr);
    return base::Fail(
        base::Errorf("x11: shmat: %w: %w", base::Error::FromErrno(e, "shmat"), ErrNoShm));
  }
  s.image->data = s.info.shmaddr;
  s.info.readOnly = False;
  int code = internal::Trap(dpy, [&] { XShmAttach(dpy, &s.info); });
  // Removed at once so that no segment outlives the process, whatever happens to it.
  shmctl(s.info.shmid, IPC_RMID, nullptr);
  if (code != 0) {
    return base::Fail(base::Errorf("x11: XShmAttach failed with X error %d: %w", code, ErrNoShm));
  }
  s.attached = true;

  int err = 0;
  if (!XDamageQueryExtension(dpy, &s.damage_event, &err)) {
    return base::Fail(base::Error::New("x11: DAMAGE unavailable"));
  }
  if (!XFixesQueryExtension(dpy, &s.fixes_event, &err)) {
    return base::Fail(base::Error::New("x11: XFIXES unavailable"));
  }
  s.damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  s.region = XFixesCreateRegion(dpy, nullptr, 0);
  XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
  if (XRRQueryExtension(dpy, &s.randr_event, &err)) {
    XRRSelectInput(dpy, root, RRScreenChangeNotifyMask);
  } else {
    s.randr_event = -1;
  }
  // Raw motion reaches the root whichever window the pointer is over, so a still pointer costs
  // nothing; without it the pointer is polled.
  int xi_event = 0, xi_err = 0, xi_opcode = 0;
  if (XQueryExtension(dpy, "XInputExtension", &xi_opcode, &xi_event, &xi_err)) {
    int major = 2, minor = 0;
    if (XIQueryVersion(dpy, &major, &minor) == Success) {
      unsigned char bits[XIMaskLen(XI_RawMotion)] = {};
      XISetMask(bits, XI_RawMotion);
      XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
      if (internal::Trap(dpy, [&] { XISelectEvents(dpy, root, &mask, 1); }) == 0)
        s.xi_opcode = xi_opcode;
    }
  }
  XSync(dpy, False);
  if (g->dpy_->Lost()) return base::Fail(base::Error::New("x11: display connection lost"));
  g->damage_.reserve(kMaxDamageRects);
  return g;
}

bool ShmGrabber::Lost() const { return dpy_->Lost(); }

void ShmGrabber::ClearDamage() {
  damage_.clear();
  overflow_ = false;
}

bool ShmGrabber::TakeCursorChanged() { return std::exchange(cursor_changed_, false); }
bool ShmGrabber::TakePointerMoved() { return std::exchange(pointer_moved_, false); }

void ShmGrabber::Drain(bool& screen_changed) {
  Shm& s = *shm_;
  ::Display* dpy = s.dpy;
  bool damaged = false;
  while (!Lost() && XPending(dpy) > 0) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == s.damage_event + XDamageNotify) {
      damaged = true;
    } else if (ev.type == s.fixes_event + XFixesCursorNotify) {
      cursor_changed_ = true;
    } else if (ev.type == GenericEvent && ev.xcookie.extension == s.xi_opcode) {
      motion_seen_ = true;
    } else if (s.randr_event >= 0 && ev.type == s.randr_event + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      screen_changed = true;
    }
  }
  if (!damaged || Lost()) return;
  XDamageSubtract(dpy, s.damage, None, s.region);
  int n = 0;
  XRectangle* rects = XFixesFetchRegion(dpy, s.region, &n);
  for (int i = 0; i < n; i++) {
    int x0 = std::max<int>(rects[i].x, x_), y0 = std::max<int>(rects[i].y, y_);
    int x1 = std::min<int>(rects[i].x + rects[i].width, x_ + w_);
    int y1 = std::min<int>(rects[i].y + rects[i].height, y_ + h_);
    if (x0 >= x1 || y0 >= y1) continue;
    if (damage_.size() >= kMaxDamageRects) {
      overflow_ = true;
      continue;
    }
    damage_.push_back({x0 - x_, y0 - y_, x1 - x0, y1 - y0});
  }
  if (rects) XFree(rects);
}

void ShmGrabber::PollPointer() {
  ++pointer_queries_;
  motion_seen_ = false;
  auto p = dpy_->Pointer();
  last_pointer_poll_ns_ = NowNs();
  if (!p) return;
  if (p->x != pointer_.x || p->y != pointer_.y) {
    pointer_ = *p;
    pointer_moved_ = true;
  }
}

GrabEvent ShmGrabber::Wait(uint32_t timeout_ms) {
  // X sends no ordinary event for pointer motion over other clients' windows. With raw motion
  // the pointer is read when a device moved it, at most at about the display rate, and now and
  // then besides for warps (which no device reports); without it, it is polled at that rate.
  constexpr int64_t kPointerPollNs = 16'000'000;
  constexpr int64_t kStillPointerPollNs = 100'000'000;
  const bool raw = shm_->xi_opcode >= 0;
  const int64_t deadline = NowNs() + static_cast<int64_t>(timeout_ms) * 1'000'000;
  ::Display* dpy = shm_->dpy;
  for (;;) {
    if (Lost()) return GrabEvent::kLost;
    bool screen_changed = false;
    Drain(screen_changed);
    if (Lost()) return GrabEvent::kLost;
    if (screen_changed) return GrabEvent::kScreenChanged;
    if (first_) {
      first_ = false;
      ClearDamage();
      damage_.push_back({0, 0, w_, h_});
    }
    const int64_t now = NowNs();
    const int64_t since = now - last_pointer_poll_ns_;
    if ((since >= kPointerPollNs && (!raw || motion_seen_ || first_pointer_)) ||
        since >= kStillPointerPollNs) {
      first_pointer_ = false;
      PollPointer();
    }
    if (Lost()) return GrabEvent::kLost;
    if (!damage_.empty() || overflow_ || cursor_changed_ || pointer_moved_) {
      return GrabEvent::kChanged;
    }
    const int64_t left = deadline - NowNs();
    if (left <= 0) return GrabEvent::kTimeout;
    XFlush(dpy);
    if (XPending(dpy) > 0) continue;
    // Sleep until the next pointer read is due (at least 1 ms), the deadline or an interrupt.
    const int64_t period = raw && !motion_seen_ ? kStillPointerPollNs : kPointerPollNs;
    const int64_t slice =
        std::min(left, std::max<int64_t>(period - (NowNs() - last_pointer_poll_ns_), 1'000'000));
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {shm_->wake_fd, POLLIN, 0}};
    const pollfd& pfd = fds[0];
    const int ms = static_cast<int>((slice + 999'999) / 1'000'000);
    (void)poll(fds, 2, ms);  // not an error: readiness is rechecked by XPending; EINTR just loops
    if (fds[1].revents & POLLIN) {
      uint64_t n = 0;
      // not an error: the counter is only emptied; a failed read leaves a spurious wake-up
      (void)::read(shm_->wake_fd, &n, sizeof n);
      return GrabEvent::kTimeout;
    }
    if (pfd.revents & (POLLHUP | POLLERR)) {
      // Let Xlib notice the broken connection and mark the display lost.
      XNoOp(dpy);
      XSync(dpy, False);
    }
  }
}

void ShmGrabber::Interrupt() {
  const uint64_t one = 1;
  // not an error: a full counter (never reached) still wakes the wait
  (void)::write(shm_->wake_fd, &one, sizeof one);
}

base::Error ShmGrabber::Grab() {
  if (Lost()) return base::Error::New("x11: display connection lost");
  Shm& s = *shm_;
  bool ok = false;
  const int code = internal::Trap(
      s.dpy, [&] { ok = XShmGetImage(s.dpy, dpy_->impl_->root, s.image, x_, y_, AllPlanes); });
  if (Lost()) return base::Error::New("x11: display connection lost");
  if (!ok || code != 0) return base::Errorf("x11: XShmGetImage failed with X error %d", code);
  return {};
}

const uint8_t* ShmGrabber::Pixels() const {
  return reinterpret_cast<const uint8_t*>(shm_->image->data);
}
int ShmGrabber::Stride() const { return shm_->image->bytes_per_line; }

base::Result<CursorImage> ShmGrabber::Cursor() { return dpy_->Cursor(); }

// ---- ImageReader ----

ImageReader::~ImageReader() = default;

base::Result<std::unique_ptr<ImageReader>> ImageReader::Open(const std::string& display) {
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  std::unique_ptr<ImageReader> r(new ImageReader());
  r->dpy_ = std::move(*d);
  return r;
}

base::Error ImageReader::Read(int x, int y, int w, int h, std::span<uint8_t> dst) {
  if (dpy_->Lost()) return base::Error::New("x11: display connection lost");
  if (w <= 0 || h <= 0 || dst.size() < static_cast<size_t>(w) * h * 4) {
    return base::Errorf("x11: image read %dx%d does not fit %d bytes", w, h,
                        static_cast<int64_t>(dst.size()));
  }
  ::Display* dpy = dpy_->impl_->dpy;
  XImage* img = nullptr;
  int code = internal::Trap(
      dpy, [&] { img = XGetImage(dpy, dpy_->impl_->root, x, y, w, h, AllPlanes, ZPixmap); });
  if (img == nullptr || code != 0) {
    if (img) XDestroyImage(img);
    if (dpy_->Lost()) return base::Error::New("x11: display connection lost");
    return base::Errorf("x11: XGetImage %dx%d+%d+%d failed with X error %d", w, h, x, y, code);
  }
  const bool fast = img->bits_per_pixel == 32 && img->red_mask == 0xFF0000 &&
                    img->green_mask == 0xFF00 && img->blue_mask == 0xFF &&
                    img->byte_order == LSBFirst;
  for (int row = 0; row < h; row++) {
    uint8_t* o = dst.data() + static_cast<size_t>(row) * w * 4;
    if (fast) {
      const uint32_t* in = reinterpret_cast<const uint32_t*>(img->data + static_cast<size_t>(row) *
                                                                             img->bytes_per_line);
      uint32_t* out32 = reinterpret_cast<uint32_t*>(o);
      for (int col = 0; col < w; col++) out32[col] = in[col] | 0xFF000000u;
    } else {
      for (int col = 0; col < w; col++) {
        const unsigned long p = XGetPixel(img, col, row);
        o[4 * col + 0] = Channel(p, img->blue_mask);
        o[4 * col + 1] = Channel(p, img->green_mask);
        o[4 * col + 2] = Channel(p, img->red_mask);
        o[4 * col + 3] = 0xFF;
      }
    }
  }
  XDestroyImage(img);
  return {};
}

}  // namespace kestrova::x11
