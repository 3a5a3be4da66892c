#include "platform/x11/securebar.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "base/utf8.h"
#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

const base::Error ErrBarAlreadyShown = base::Error::New("indicator already shown");
const base::Error ErrBarGone = base::Error::New("indicator window is gone");
const base::Error ErrBarNotShownInTime = base::Error::New("indicator text not shown in time");
const base::Error ErrBarClosed = base::Error::New("indicator window closed");
const base::Error ErrBarDidNotClose = base::Error::New("indicator window did not close");
const base::Error ErrBarFonts = base::Error::New("indicator: GDI objects");

namespace {

constexpr int kBaseDpi = 96;
constexpr int kMinWidth = 620;
constexpr int kPadX = 32;
constexpr int kPadY = 8;
constexpr int kRowTop = 4;
constexpr int kRowHeight = 22;
constexpr int kNoteHeight = 18;
constexpr int kFrame = 2;  // pixels, not scaled
constexpr uint32_t kOpacity = 235;
constexpr auto kRaiseEvery = std::chrono::seconds(1);
constexpr auto kCloseWait = std::chrono::seconds(2);

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Rgb kFrameColour = rgb(58, 62, 51);
constexpr Rgb kBackColour = rgb(37, 40, 32);
constexpr Rgb kTextColour = rgb(248, 249, 245);
constexpr Rgb kNoteColour = rgb(136, 147, 128);
constexpr Rgb kCodeColour = rgb(217, 239, 120);

int scale(int n, int dpi) { return n * dpi / kBaseDpi; }

// The process's one bar.
std::mutex g_current_mu;
bool g_current = false;

base::Error checkRows(const std::vector<BarRow>& rows) {
  for (const BarRow& r : rows) {
    for (const std::string* p : {&r.before, &r.code, &r.after}) {
      if (p->find('\0') != std::string::npos) {
        return base::Errorf("indicator text: %w",
                            base::Error::New("a piece holds a NUL character"));
      }
      if (!base::ValidUTF8(*p)) {
        return base::Errorf("indicator text: %w", base::Error::New("a piece is not UTF-8"));
      }
    }
  }
  return base::Error();
}

// The Xft.dpi resource of the server, else 96.
int serverDpi(::Display* dpy) {
  const char* res = XResourceManagerString(dpy);
  if (res == nullptr) return kBaseDpi;
  std::string_view s(res);
  constexpr std::string_view kKey = "Xft.dpi:";
  for (size_t at = 0; at < s.size();) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(at, nl - at);
    if (line.starts_with(kKey)) {
      const std::string value(line.substr(kKey.size()));
      const double dpi = std::strtod(value.c_str(), nullptr);
      if (dpi >= 24 && dpi <= 960) return static_cast<int>(dpi + 0.5);
      return kBaseDpi;
    }
    at = nl + 1;
  }
  return kBaseDpi;
}

}  // namespace

BarGeometry LayoutBar(int dpi, int screen_w, int widest_px, const std::vector<bool>& notes) {
  BarGeometry g;
  g.width = std::max(scale(kMinWidth, dpi), widest_px + scale(kPadX, dpi));
  if (screen_w > 0) g.width = std::min(g.width, screen_w);
  g.height = scale(kPadY, dpi);
  for (bool note : notes) g.height += scale(note ? kNoteHeight : kRowHeight, dpi);
  g.x = std::max(0, (screen_w - g.width) / 2);
  g.y = 0;
  return g;
}

struct SecureBar::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BarRow> rows;
  uint64_t text_seq = 0;
  uint64_t shown_seq = 0;
  bool started = false;
  bool ended = false;
  bool close_asked = false;
  base::Error start_err;
  uintptr_t win = 0;
  BarGeometry geo;
  int dpi = kBaseDpi;
  int wake_r = -1, wake_w = -1;
  base::Context done;
  base::CancelFunc close_done;
  std::unique_ptr<base::TaskGroup> tasks;

  ~State() {
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }

  base::Error wake() {
    const char b = 1;
    if (::write(wake_w, &b, 1) < 0 && errno != EAGAIN) {
      return base::Errorf("write: %s", std::strerror(errno));
    }
    return base::Error();
  }
};

namespace {

// Everything the bar's thread owns.
class BarWindow {
 public:
  explicit BarWindow(SecureBar::State* s) : s_(s) {}
  ~BarWindow() { release(); }

  base::Error create(const std::string& display) {
    auto conn = internal::OpenConn(display);
    if (!conn) return base::Errorf("indicator window: %w", conn.error());
    conn_ = std::move(*conn);
    ::Display* dpy = conn_->dpy;
    dpi_ = serverDpi(dpy);
    screen_w_ = DisplayWidth(dpy, DefaultScreen(dpy));

    fontmap_ = pango_cairo_font_map_new();
    if (fontmap_ != nullptr) pctx_ = pango_font_map_create_context(fontmap_);
    main_ = font("DejaVu Sans", 14, PANGO_WEIGHT_NORMAL);
    note_ = font("DejaVu Sans", 12, PANGO_WEIGHT_NORMAL);
    code_ = font("DejaVu Sans Mono", 14, PANGO_WEIGHT_SEMIBOLD);
    if (pctx_ == nullptr || main_ == nullptr || note_ == nullptr || code_ == nullptr) {
      return ErrBarFonts;
    }

    const BarGeometry g = layoutGeometry(rowsNow());
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;  // painted over at once
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    const int err = internal::Trap(dpy, [&] {
      win_ = XCreateWindow(dpy, conn_->root, g.x, g.y, static_cast<unsigned>(g.width),
                           static_cast<unsigned>(g.height), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    });
    if (err != 0 || win_ == 0) {
      return base::Errorf("indicator window: %w",
                          base::Errorf("XCreateWindow failed with X error %d", err));
    }
    geo_ = g;
    XStoreName(dpy, win_, "KestrovaSecureIndicator");
    XClassHint cls{const_cast<char*>("KestrovaSecureIndicator"),
                   const_cast<char*>("KestrovaSecureIndicator")};
    XSetClassHint(dpy, win_, &cls);
    // Never take the focus.
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(dpy, win_, &hints);
    // An empty input region: every click reaches whatever lies beneath.
    XShapeCombineRectangles(dpy, win_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    const unsigned long opacity = static_cast<unsigned long>(0xFFFFFFFFull * kOpacity / 255);
    XChangeProperty(dpy, win_, XInternAtom(dpy, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&opacity), 1);
    surface_ = cairo_xlib_surface_create(dpy, win_, DefaultVisual(dpy, DefaultScreen(dpy)), g.width,
                                         g.height);
    XMapRaised(dpy, win_);
    if (internal::Trap(dpy, [] {}) != 0 || conn_->lost.load()) {
      return base::Errorf("indicator window: %w", base::Error::New("mapping the window failed"));
    }
    {
      std::lock_guard lock(s_->mu);
      s_->win = win_;
      s_->geo = geo_;
      s_->dpi = dpi_;
    }
    return base::Error();
  }

  // The message loop: texts, exposures, the raise timer, until asked to close or the
  // connection breaks.
  void run() {
    ::Display* dpy = conn_->dpy;
    auto next_raise = std::chrono::steady_clock::now() + kRaiseEvery;
    paintNoted();
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (s_->close_asked) return;
      }
      bool expose = false;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == Expose && ev.xexpose.count == 0) expose = exposed_ = true;
        if (ev.type == DestroyNotify && ev.xdestroywindow.window == win_) {
          win_ = 0;
          return;
        }
      }
      if (conn_->lost.load()) return;
      if (expose) paint();
      paintNoted();

      const auto now = std::chrono::steady_clock::now();
      if (now >= next_raise) {
        XRaiseWindow(dpy, win_);
        XFlush(dpy);
        next_raise = now + kRaiseEvery;
      }
      // Replies read while painting may have queued events that the socket no longer shows.
      if (XEventsQueued(dpy, QueuedAlready) > 0) continue;
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_raise - now);
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {s_->wake_r, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0) + 1)) < 0 &&
          errno != EINTR) {
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        char buf[64];
        while (::read(s_->wake_r, buf, sizeof buf) > 0) {
        }
      }
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
    }
  }

  void release() {
    {
      std::lock_guard lock(s_->mu);
      s_->win = 0;
    }
    if (surface_ != nullptr) cairo_surface_destroy(surface_);
    surface_ = nullptr;
    if (conn_ && win_ != 0 && !conn_->lost.load()) XDestroyWindow(conn_->dpy, win_);
    win_ = 0;
    for (PangoFontDescription** f : {&main_, &note_, &code_}) {
      if (*f != nullptr) pango_font_description_free(*f);
      *f = nullptr;
    }
    if (pctx_ != nullptr) g_object_unref(pctx_);
    pctx_ = nullptr;
    if (fontmap_ != nullptr) g_object_unref(fontmap_);
    fontmap_ = nullptr;
    internal::CloseConn(conn_);
  }

 private:
  PangoFontDescription* font(const char* family, int px, PangoWeight weight) {
    PangoFontDescription* d = pango_font_description_new();
    if (d == nullptr) return nullptr;
    pango_font_description_set_family(d, family);
    pango_font_description_set_weight(d, weight);
    pango_font_description_set_absolute_size(d, scale(px, dpi_) * PANGO_SCALE);
    return d;
  }

  std::vector<BarRow> rowsNow() {
    std::lock_guard lock(s_->mu);
    return s_->rows;
  }

  // The width and height of text in font, in pixels.
  std::pair<int, int> measure(const std::string& text, const PangoFontDescription* f) {
    if (text.empty()) return {0, 0};
    PangoLayout* l = pango_layout_new(pctx_);
    pango_layout_set_font_description(l, f);
    pango_layout_set_text(l, text.c_str(), static_cast<int>(text.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(l, &w, &h);
    g_object_unref(l);
    return {w, h};
  }

  int rowWidth(const BarRow& r) {
    const PangoFontDescription* outer = r.note ? note_ : main_;
    return measure(r.before, outer).first + measure(r.code, code_).first +
           measure(r.after, outer).first;
  }

  BarGeometry layoutGeometry(const std::vector<BarRow>& rows) {
    int widest = 0;
    std::vector<bool> notes;
    for (const BarRow& r : rows) {
      widest = std::max(widest, rowWidth(r));
      notes.push_back(r.note);
    }
    return LayoutBar(dpi_, screen_w_, widest, notes);
  }

  // Lays out and paints the newest text handed over, if any, and reports it shown once the
  // server has it.
  void paintNoted() {
    // Drawing before the server has shown the window would be lost.
    if (!exposed_) return;
    uint64_t seq = 0;
    {
      std::lock_guard lock(s_->mu);
      if (s_->text_seq == drawn_seq_) return;
      seq = s_->text_seq;
    }
    const BarGeometry g = layoutGeometry(rowsNow());
    ::Display* dpy = conn_->dpy;
    if (g.x != geo_.x || g.y != geo_.y || g.width != geo_.width || g.height != geo_.height) {
      XMoveResizeWindow(dpy, win_, g.x, g.y, static_cast<unsigned>(g.width),
                        static_cast<unsigned>(g.height));
      cairo_xlib_surface_set_size(surface_, g.width, g.height);
      geo_ = g;
    }
    paint();
    drawn_seq_ = seq;
    const bool ok = internal::Trap(dpy, [] {}) == 0 && !conn_->lost.load();  // XSync
    std::lock_guard lock(s_->mu);
    s_->geo = geo_;
    if (ok) s_->shown_seq = std::max(s_->shown_seq, seq);
    s_->cv.notify_all();
  }

  void paint() {
    const std::vector<BarRow> rows = rowsNow();
    cairo_t* cr = cairo_create(surface_);
    pango_cairo_update_context(cr, pctx_);
    const double w = geo_.width, h = geo_.height;
    cairo_set_source_rgb(cr, kFrameColour.r, kFrameColour.g, kFrameColour.b);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    const int left = kFrame, right = geo_.width - kFrame;
    cairo_set_source_rgb(cr, kBackColour.r, kBackColour.g, kBackColour.b);
    cairo_rectangle(cr, left, kFrame, right - left, h - 2 * kFrame);
    cairo_fill(cr);
    cairo_rectangle(cr, left, kFrame, right - left, h - 2 * kFrame);
    cairo_clip(cr);
    int top = scale(kRowTop, dpi_);
    for (const BarRow& r : rows) {
      const int band = scale(r.note ? kNoteHeight : kRowHeight, dpi_);
      drawRow(cr, r, left, right, top, band);
      top += band;
    }
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }

  void drawRow(cairo_t* cr, const BarRow& r, int left, int right, int top, int band) {
    const PangoFontDescription* outer = r.note ? note_ : main_;
    const Rgb& outer_colour = r.note ? kNoteColour : kTextColour;
    int x = std::max(left, left + (right - left - rowWidth(r)) / 2);
    struct Piece {
      const std::string* text;
      const PangoFontDescription* font;
      const Rgb* colour;
    };
    for (const Piece& p :
         {Piece{&r.before, outer, &outer_colour}, Piece{&r.code, code_, &kCodeColour},
          Piece{&r.after, outer, &outer_colour}}) {
      if (p.text->empty()) continue;
      PangoLayout* l = pango_layout_new(pctx_);
      pango_layout_set_font_description(l, p.font);
      pango_layout_set_text(l, p.text->c_str(), static_cast<int>(p.text->size()));
      int pw = 0, ph = 0;
      pango_layout_get_pixel_size(l, &pw, &ph);
      cairo_set_source_rgb(cr, p.colour->r, p.colour->g, p.colour->b);
      cairo_move_to(cr, x, top + (band - ph) / 2);
      pango_cairo_show_layout(cr, l);
      g_object_unref(l);
      x += pw;
    }
  }

  SecureBar::State* s_;
  std::unique_ptr<Display::Impl> conn_;
  ::Window win_ = 0;
  int dpi_ = kBaseDpi;
  int screen_w_ = 0;
  BarGeometry geo_;
  uint64_t drawn_seq_ = 0;
  bool exposed_ = false;
  PangoFontMap* fontmap_ = nullptr;
  PangoContext* pctx_ = nullptr;
  PangoFontDescription* main_ = nullptr;
  PangoFontDescription* note_ = nullptr;
  PangoFontDescription* code_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
};

}  // namespace

base::Result<std::unique_ptr<SecureBar>> SecureBar::Start(const std::vector<BarRow>& rows,
                                                          const std::string& display) {
  if (base::Error err = checkRows(rows)) return base::Fail(err);
  {
    std::lock_guard lock(g_current_mu);
    if (g_current) return base::Fail(ErrBarAlreadyShown);
    g_current = true;
  }
  auto s = std::make_shared<State>();
  std::tie(s->done, s->close_done) = base::WithCancel(base::Context::Background());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::lock_guard lock(g_current_mu);
    g_current = false;
    return base::Fail(
        base::Errorf("indicator window: %w", base::Errorf("pipe: %s", std::strerror(errno))));
  }
  s->wake_r = fds[0];
  s->wake_w = fds[1];
  s->rows = rows;
  s->text_seq = 1;

  s->tasks = std::make_unique<base::TaskGroup>();
  State* raw = s.get();
  s->tasks->Go([raw, display](const base::Context&) {
    {
      BarWindow w(raw);
      base::Error err = w.create(display);
      {
        std::lock_guard lock(raw->mu);
        raw->started = true;
        raw->start_err = err;
        raw->cv.notify_all();
      }
      if (!err) w.run();
    }
    {
      std::lock_guard lock(g_current_mu);
      g_current = false;
    }
    // Done ends before Close returns.
    raw->close_done();
    {
      std::lock_guard lock(raw->mu);
      raw->ended = true;
      raw->cv.notify_all();
    }
    return base::Error();
  });

  base::Error err;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->started; });
    err = s->start_err;
  }
  if (err) {
    base::IgnoreError(s->tasks->Wait(), "the bar's task returns no error");
    return base::Fail(err);
  }
  return std::unique_ptr<SecureBar>(new SecureBar(std::move(s)));
}

SecureBar::~SecureBar() {
  base::IgnoreError(Close(), "the bar is going away with its owner");
  // The thread may still be ending after a close that did not finish in time: join it.
  base::IgnoreError(s_->tasks->Wait(), "the bar's task returns no error");
}

base::Error SecureBar::Show(const std::vector<BarRow>& rows, base::Duration limit) {
  if (base::Error err = checkRows(rows)) return err;
  std::unique_lock lock(s_->mu);
  if (s_->ended || s_->win == 0) return ErrBarGone;
  s_->rows = rows;
  const uint64_t seq = ++s_->text_seq;
  if (base::Error err = s_->wake()) return base::Errorf("indicator text: post: %w", err);
  const bool in_time =
      s_->cv.wait_for(lock, limit, [&] { return s_->shown_seq >= seq || s_->ended; });
  if (s_->shown_seq >= seq) return base::Error();
  if (s_->ended) return ErrBarClosed;
  if (!in_time) return ErrBarNotShownInTime;
  return ErrBarNotShownInTime;
}

base::Error SecureBar::Close() {
  std::unique_lock lock(s_->mu);
  if (s_->ended) return base::Error();
  s_->close_asked = true;
  if (base::Error err = s_->wake()) return base::Errorf("indicator window: %w", err);
  if (!s_->cv.wait_for(lock, kCloseWait, [&] { return s_->ended; })) return ErrBarDidNotClose;
  return base::Error();
}

const base::Context& SecureBar::Done() const { return s_->done; }

uintptr_t SecureBar::Window() const {
  std::lock_guard lock(s_->mu);
  return s_->win;
}

BarGeometry SecureBar::Geometry() const {
  std::lock_guard lock(s_->mu);
  return s_->geo;
}

int SecureBar::Dpi() const {
  std::lock_guard lock(s_->mu);
  return s_->dpi;
}

}  // namespace kestrova::x11
