#include "agent/capture/windows/monitors.h"

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "platform/x11/display.h"

namespace kestrova::windows {

namespace {
std::atomic<double> g_scale{1.0};
std::atomic<bool> g_input_desktop_ok{true};
}  // namespace

void SetDisplayScale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }

base::Result<std::vector<capture::Monitor>> EnumMonitors() {
  auto dpy = x11::Display::Open();
  if (!dpy) return base::Fail(base::Errorf("enumerate monitors: %w", dpy.error()));
  auto infos = (*dpy)->Monitors();
  if (!infos) return base::Fail(base::Errorf("enumerate monitors: %w", infos.error()));
  std::vector<capture::Monitor> list;
  bool any_primary = false;
  for (const auto& m : *infos) {
    if (m.w <= 0 || m.h <= 0) continue;
    capture::Monitor mon;
    mon.ID = m.name;
    mon.Name = m.name;
    mon.X = m.x;
    mon.Y = m.y;
    mon.W = m.w;
    mon.H = m.h;
    mon.Scale = g_scale.load();
    mon.Primary = m.primary;
    any_primary = any_primary || m.primary;
    list.push_back(std::move(mon));
  }
  if (list.empty()) {
    return base::Fail(base::Errorf("no display monitors found: %w", capture::ErrUnavailable));
  }
  if (!any_primary) {
    // A display server may mark no monitor primary; viewers still need one to start on.
    capture::Monitor* pick = &list.front();
    for (auto& m : list) {
      if (m.Rect().Overlaps(capture::Rect{0, 0, 1, 1})) {
        pick = &m;
        break;
      }
    }
    pick->Primary = true;
  }
  capture::SortMonitors(list);
  return list;
}

bool IsPerMonitorV2() { return true; }
base::Error EnsurePerMonitorV2() { return {}; }

base::Error inputDesktopCapturable() {
  return g_input_desktop_ok.load() ? base::Error{} : ErrInputDesktopNotAccessible;
}
void SetInputDesktopAccessible(bool accessible) { g_input_desktop_ok.store(accessible); }

base::Result<capture::CursorShapePtr> extractCursorShape(const x11::CursorImage& img) {
  if (img.w < 1 || img.h < 1 || img.w > kMaxReadCursorSide || img.h > kMaxReadCursorSide) {
    return base::Fail(base::Errorf("cursor size %dx%d out of range", img.w, img.h));
  }
  auto shape = std::make_shared<capture::CursorShape>();
  shape->W = img.w;
  shape->H = img.h;
  shape->HotX = img.xhot;
  shape->HotY = img.yhot;
  shape->Pix.resize(static_cast<size_t>(img.w) * img.h * 4);
  if (img.argb.size() != static_cast<size_t>(img.w) * img.h) {
    return base::Fail(base::Errorf("cursor image has %d pixels, want %d",
                                   static_cast<int64_t>(img.argb.size()), img.w * img.h));
  }
  x11::PremultipliedToStraightBGRA(img.argb, shape->Pix);
  shape->ID = capture::NextShapeID();
  if (auto err = shape->Validate()) return base::Fail(err);
  return capture::CursorShapePtr(std::move(shape));
}

cursorReader::cursorReader() = default;
cursorReader::~cursorReader() = default;

void cursorReader::Reset() {
  handle_ = 0;
  failed_ = 0;
  shape_.reset();
}

cursorReader::Reading cursorReader::read() {
  if (!dpy_ || dpy_->Lost()) {
    auto d = x11::Display::Open();
    if (!d) return {};
    dpy_ = std::move(*d);
  }
  auto pos = dpy_->Pointer();
  if (!pos) return {};
  Reading r;
  r.x = pos->x;
  r.y = pos->y;
  auto img = dpy_->Cursor();
  if (!img || img->serial == 0) return r;  // unreadable: drawn as hidden, never fatal
  if (img->serial != handle_ && img->serial != failed_) {
    auto shape = extractCursorShape(*img);
    if (shape) {
      handle_ = img->serial;
      shape_ = *shape;
      failed_ = 0;
    } else {
      failed_ = img->serial;
      handle_ = 0;
      shape_.reset();
    }
  }
  if (img->serial == handle_ && shape_) {
    r.visible = true;
    r.shape = shape_;
  }
  return r;
}

PointerReader::PointerReader() = default;
PointerReader::~PointerReader() = default;

capture::PointerReading PointerReader::Poll() {
  if (!IsPerMonitorV2()) return {};
  if (!dpy_ || dpy_->Lost()) {
    auto d = x11::Display::Open();
    if (!d) return {};
    dpy_ = std::move(*d);
  }
  auto pos = dpy_->Pointer();
  if (!pos) return {};
  return capture::PointerReading{capture::Point{pos->x, pos->y}, true, true};
}

std::unique_ptr<PointerReader> NewPointerReader() { return std::make_unique<PointerReader>(); }

}  // namespace kestrova::windows
