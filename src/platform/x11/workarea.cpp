#include "platform/x11/workarea.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "platform/x11/ownconn.h"

namespace kestrova::x11 {

namespace {

struct closer {
  std::unique_ptr<Display::Impl> c;
  ~closer() { internal::CloseConn(c); }
};

// Up to n longs of a 32-bit property; empty when absent.
std::vector<long> property(::Display* dpy, ::Window w, const char* name, Atom type, long n) {
  Atom atom = XInternAtom(dpy, name, True);
  if (atom == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  if (XGetWindowProperty(dpy, w, atom, 0, n, False, type, &actual, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && format == 32 && actual == type) {
    const long* v = reinterpret_cast<const long*>(data);
    out.assign(v, v + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<AreaRect> ChooseWorkArea(const std::vector<MonitorInfo>& monitors,
                                       std::optional<std::pair<int, int>> active,
                                       std::optional<AreaRect> workarea) {
  auto holds = [](const MonitorInfo& m, int x, int y) {
    return m.w > 0 && m.h > 0 && x >= m.x && x < m.x + m.w && y >= m.y && y < m.y + m.h;
  };
  const MonitorInfo* pick = nullptr;
  if (active) {
    auto [x, y] = *active;
    long long best = LLONG_MAX;
    for (const auto& m : monitors) {
      if (m.w <= 0 || m.h <= 0) continue;
      if (holds(m, x, y)) {
        pick = &m;
        break;
      }
      const long long dx = std::max(
          {static_cast<long long>(m.x) - x, 0LL, static_cast<long long>(x) - (m.x + m.w - 1)});
      const long long dy = std::max(
          {static_cast<long long>(m.y) - y, 0LL, static_cast<long long>(y) - (m.y + m.h - 1)});
      if (dx * dx + dy * dy < best) {
        best = dx * dx + dy * dy;
        pick = &m;
      }
    }
  }
  if (pick == nullptr) {
    for (const auto& m : monitors)
      if (holds(m, 0, 0)) {
        pick = &m;
        break;
      }
  }
  if (pick == nullptr) return std::nullopt;
  AreaRect r{pick->x, pick->y, pick->x + pick->w, pick->y + pick->h};
  if (workarea) {
    AreaRect cut{std::max(r.x0, workarea->x0), std::max(r.y0, workarea->y0),
                 std::min(r.x1, workarea->x1), std::min(r.y1, workarea->y1)};
    if (cut.x0 < cut.x1 && cut.y0 < cut.y1) r = cut;
  }
  return r;
}

base::Result<std::optional<AreaRect>> ActiveWorkArea(const std::string& display) {
  auto d = Display::Open(display);
  if (!d) return base::Fail(d.error());
  auto monitors = (*d)->Monitors();
  if (!monitors) return base::Fail(monitors.error());
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  closer cl{std::move(*c)};
  ::Display* dpy = cl.c->dpy;
  const ::Window root = cl.c->root;

  std::optional<std::pair<int, int>> active;
  auto aw = property(dpy, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  if (!aw.empty() && aw[0] != 0) {
    const auto w = static_cast<::Window>(aw[0]);
    XWindowAttributes attrs{};
    int x = 0, y = 0;
    ::Window child = 0;
    bool ok = false;
    internal::Trap(dpy, [&] {
      ok = XGetWindowAttributes(dpy, w, &attrs) != 0 &&
           XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child) != 0;
    });
    if (ok) active = std::make_pair(x + attrs.width / 2, y + attrs.height / 2);
  }
  std::optional<AreaRect> workarea;
  auto desk = property(dpy, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, 1);
  const long idx = desk.empty() ? 0 : std::max(0L, desk[0]);
  auto wa = property(dpy, root, "_NET_WORKAREA", XA_CARDINAL, 4 * (idx + 1));
  if (wa.size() >= static_cast<size_t>(4 * (idx + 1))) {
    const long* v = &wa[static_cast<size_t>(4 * idx)];
    workarea = AreaRect{static_cast<int>(v[0]), static_cast<int>(v[1]),
                        static_cast<int>(v[0] + v[2]), static_cast<int>(v[1] + v[3])};
  }
  return ChooseWorkArea(*monitors, active, workarea);
}

base::Error SetUrgency(uint64_t xid, bool urgent, const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return c.error();
  closer cl{std::move(*c)};
  ::Display* dpy = cl.c->dpy;
  const int code = internal::Trap(dpy, [&] {
    XWMHints* h = XGetWMHints(dpy, static_cast<::Window>(xid));
    XWMHints fresh{};
    XWMHints* use = h != nullptr ? h : &fresh;
    if (urgent)
      use->flags |= XUrgencyHint;
    else
      use->flags &= ~XUrgencyHint;
    XSetWMHints(dpy, static_cast<::Window>(xid), use);
    if (h) XFree(h);
    XSync(dpy, False);
  });
  if (code != 0) return base::Errorf("x11: set urgency of %#x: X error %d", xid, code);
  return {};
}

base::Result<bool> Urgent(uint64_t xid, const std::string& display) {
  auto c = internal::OpenConn(display);
  if (!c) return base::Fail(c.error());
  closer cl{std::move(*c)};
  ::Display* dpy = cl.c->dpy;
  bool urgent = false;
  const int code = internal::Trap(dpy, [&] {
    XWMHints* h = XGetWMHints(dpy, static_cast<::Window>(xid));
    if (h) {
      urgent = (h->flags & XUrgencyHint) != 0;
      XFree(h);
    }
  });
  if (code != 0) return base::Fail(base::Errorf("x11: read hints of %#x: X error %d", xid, code));
  return urgent;
}

}  // namespace kestrova::x11
